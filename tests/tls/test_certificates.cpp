/*
 * Makes short-lived CAs and localhost certificates by running openssl, and reads PEM files back
 * into X509 handles. The functions share nothing but the folder and the file names in it: makeLeaf
 * signs with the .pem and .key that makeCa left under the CA's name, so makeCa has to run there
 * first.
 */
#include "tests/tls/test_certificates.h"

#include "base/files.h"
#include "base/process.h"
#include "tests/fakes/file_text.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

namespace mscan::testing {

namespace fs = std::filesystem;

namespace {

// ASSERT_EQ leaves only this function, so after a failed run the failure is recorded and the
// caller still goes on to its next step.
void openssl(const std::vector<std::string>& arguments) {
    auto result = process::run("/usr/bin/openssl", arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
}

} // namespace

fs::path makeCa(const fs::path& folder, const std::string& name, const CaShape& shape) {
    std::string config =
        "[req]\ndistinguished_name = dn\n[dn]\n[v3_ca]\nbasicConstraints = " + shape.basicConstraints +
        "\nkeyUsage = critical, keyCertSign, cRLSign\n";
    // An empty value leaves the whole line out, which gives a CA without that extension.
    if (!shape.nameConstraints.empty()) config += "nameConstraints = " + shape.nameConstraints + "\n";
    auto cnf = folder / (name + ".cnf");
    EXPECT_TRUE(files::replaceAtomically(cnf, config));
    auto pem = folder / (name + ".pem");
    openssl({"req",
             "-x509",
             "-new",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:P-256",
             "-nodes",
             "-days",
             "30",
             "-keyout",
             (folder / (name + ".key")).string(),
             "-out",
             pem.string(),
             "-utf8",
             "-subj",
             "/O=Oskerun/CN=" + shape.commonName,
             "-config",
             cnf.string(),
             "-extensions",
             "v3_ca"});
    return pem;
}

fs::path makeLeaf(const fs::path& folder, const std::string& ca, const std::string& name) {
    // The file has no section heading, so openssl x509 takes the extensions from the default
    // section.
    auto ext = folder / (name + ".ext");
    EXPECT_TRUE(
        files::replaceAtomically(ext, "basicConstraints = critical, CA:FALSE\n"
                                      "extendedKeyUsage = serverAuth\n"
                                      "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:0:0:0:0:0:0:0:1\n"));
    auto key = folder / (name + ".key"), csr = folder / (name + ".csr"), pem = folder / (name + ".pem");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
    openssl({"x509", "-req", "-in", csr.string(), "-CA", (folder / (ca + ".pem")).string(), "-CAkey",
             (folder / (ca + ".key")).string(), "-CAcreateserial", "-days", "30", "-out", pem.string(),
             "-extfile", ext.string()});
    return pem;
}

// An unreadable file becomes empty text, in which no certificate is found, so the result is a null
// handle.
ossl::Unique<X509> load(const fs::path& pem) {
    auto text = testFile::text(pem).value_or("");
    // The BIO reads from the string's own memory without copying it, so text must outlive it.
    ossl::Unique<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return ossl::Unique<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

} // namespace mscan::testing
