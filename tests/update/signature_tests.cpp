/*
 * Checks how a release signature is verified and how the XML public key is turned into DER for it.
 * The signature tests sign real text with openssl, using two key pairs made once for the suite,
 * and pass the result to Updater::signatureOk with one thing changed at a time. The DER tests need
 * no keys of their own: they compare exact bytes for small integers and lengths, then for the key
 * built into the application.
 */
#include "core/build_info.h"
#include "tests/base/scratch.h"
#include "tests/update/release_keys.h"
#include "update/key_der.h"
#include "update/updater.h"

#include <gtest/gtest.h>

namespace mscan {
namespace {

using keyDer::Bytes;

// Signed and compared as text; no file is hashed here. It has to contain letters, or its
// upper-case form below would be the same string.
const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class Signature : public ::testing::Test {
protected:
    // Runs once before the first test, so the key pairs are generated once and not for each test.
    // The tests only read them.
    static void SetUpTestSuite() {
        dir_ = new scratch::TempDir;
        key_ = new testing::ReleaseKey(testing::makeReleaseKey(dir_->path()));
        other_ = new testing::ReleaseKey(testing::makeReleaseKey(dir_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
        delete dir_;
    }
    static std::string sign(const testing::ReleaseKey& key, const std::string& version,
                            const std::string& digest) {
        // The signed text is the tag, the version and the digest joined by "|", so a change in any
        // of the three gives a different signature.
        return testing::opensslSign(key, dir_->path(),
                                    std::string(BuildInfo::releaseSigningTag) + "|" + version + "|" + digest);
    }

    static scratch::TempDir* dir_;
    static testing::ReleaseKey* key_;
    static testing::ReleaseKey* other_;
};
scratch::TempDir* Signature::dir_ = nullptr;
testing::ReleaseKey* Signature::key_ = nullptr;
testing::ReleaseKey* Signature::other_ = nullptr;

TEST_F(Signature, VerifiesOnlyTheExactSignedTextWithTheMatchingKey) {
    const std::string good = sign(*key_, "1.0.1", sha);
    EXPECT_TRUE(Updater::signatureOk(key_->publicXml, "1.0.1", sha, good));

    std::string upper = sha;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Position 100 is well inside the 512 characters, so trimming the ends cannot remove the
    // space.
    std::string spaced = good;
    spaced.insert(100, " ");
    // Every case must come back as false, the malformed keys and signatures included.
    struct Case {
        const char* what;
        std::string key, version, digest, signature;
    } cases[] = {
        {"signed over the upper-case digest", key_->publicXml, "1.0.1", sha, sign(*key_, "1.0.1", upper)},
        {"signed over another spelling of the version", key_->publicXml, "1.0.1", sha,
         sign(*key_, "1.0.01", sha)},
        {"a space inside the Base64", key_->publicXml, "1.0.1", sha, spaced},
        {"not Base64 at all", key_->publicXml, "1.0.1", sha, "%%%%"},
        {"another key's signature", key_->publicXml, "1.0.1", sha, sign(*other_, "1.0.1", sha)},
        {"another version", key_->publicXml, "1.0.2", sha, good},
        {"a key without its exponent",
         key_->publicXml.substr(0, key_->publicXml.find("<Exponent>")) + "</RSAKeyValue>", "1.0.1", sha,
         good},
        {"a key with its markers swapped",
         "<RSAKeyValue></Modulus>AQAB<Modulus><Exponent>AQAB</Exponent></RSAKeyValue>", "1.0.1", sha, good},
        {"the build's own key", std::string(BuildInfo::publicKey), "1.0.1", sha, good},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(Updater::signatureOk(c.key, c.version, c.digest, c.signature)) << c.what;
}

TEST_F(Signature, AModulusWithSuperfluousLeadingZerosIsTheSameKey) {
    auto modulus = keyDer::tag(key_->publicXml, "Modulus");
    ASSERT_TRUE(modulus);
    // Two zero bytes in front leave the number the same but change its Base64 text, so the XML
    // differs while the key does not.
    Bytes padded{0, 0};
    padded.insert(padded.end(), modulus->begin(), modulus->end());
    auto xml = "<RSAKeyValue><Modulus>" + base64::encode(padded.data(), padded.size()) +
               "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
    EXPECT_EQ(keyDer::rsaPublicKey(xml), keyDer::rsaPublicKey(key_->publicXml));
    // Two failed conversions would also compare equal above, so a real signature has to verify
    // with the padded key.
    EXPECT_TRUE(Updater::signatureOk(xml, "1.0.1", sha, sign(*key_, "1.0.1", sha)));
}

TEST(KeyDer, IntegersAndLengthsFollowDer) {
    // DER integers are signed: 0x80 has its top bit set and needs a zero byte in front to stay
    // positive, while 0x7f does not and loses its extra zeros. Zero itself keeps one byte.
    EXPECT_EQ(keyDer::integer({0x80}), (Bytes{0x02, 0x02, 0x00, 0x80}));
    EXPECT_EQ(keyDer::integer({0x00, 0x00, 0x7f}), (Bytes{0x02, 0x01, 0x7f}));
    EXPECT_EQ(keyDer::integer({0x00}), (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(keyDer::integer({}), std::nullopt);
    EXPECT_EQ(keyDer::len(127), (Bytes{0x7f}));
    // Up to 127 the length is its own single byte. Above that, 0x80 plus the count of length bytes
    // comes first: 394 is 0x018a, so 82 01 8a. 65536 would need three length bytes and gives no
    // value.
    EXPECT_EQ(keyDer::len(128), (Bytes{0x81, 0x80}));
    EXPECT_EQ(keyDer::len(394), (Bytes{0x82, 0x01, 0x8a}));
    EXPECT_EQ(keyDer::len(65536), std::nullopt);
}

TEST(KeyDer, TheBuildsKeyIsA3072BitPkcs1Structure) {
    EXPECT_EQ(BuildInfo::publicKey.size(), 583u);
    auto der = keyDer::rsaPublicKey(BuildInfo::publicKey);
    ASSERT_TRUE(der);
    // The modulus takes 4 header bytes, a zero byte and 384 of its own, 389 in all; the exponent
    // takes 5. That makes 394 of content, and 4 bytes of sequence header bring it to 398.
    ASSERT_EQ(der->size(), 398u);
    EXPECT_EQ(Bytes(der->begin(), der->begin() + 9),
              (Bytes{0x30, 0x82, 0x01, 0x8a, 0x02, 0x82, 0x01, 0x81, 0x00}));
    EXPECT_EQ(Bytes(der->end() - 5, der->end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
}

} // namespace
} // namespace mscan
