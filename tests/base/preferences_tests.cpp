// The preferences store: its file format, the lines it does not know, several writers at once, and
// the kept keys: read once, read again when the file changes.

#include "base/preferences.h"
#include "base/uuid.h"
#include "tests/base/scratch.h"
#include "tests/fakes/in_place.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace mscan {
namespace {

using scratch::TempDir;

// Exercises the preferences store against a real file in a scratch folder, writing the file both
// through the store and behind its back, then comparing what the store answers with the bytes on
// disk. The fixture gives each test a fresh path whose folder does not exist yet. Tests of the
// kept keys wrap the store's file reader in a counter and set modification times by hand, so that
// they can tell an answer from memory from a new read. Others put damage in the file's place or
// let threads write at once. A last test checks the format and uniqueness of random UUIDs.
class PreferencesTest : public testing::Test {
protected:
    TempDir dir;
    // Initialized from dir, so it must stay declared after it. The "config" folder is left
    // uncreated: a first set() has to make it, and a test that writes the file itself has to
    // create it beforehand.
    std::filesystem::path file = dir / "config" / "bg.oskerun.MerivantisScan.conf";
};

TEST_F(PreferencesTest, SetGetAndRemove) {
    Preferences prefs(file);
    // A store without a file is an empty store, not an error.
    EXPECT_EQ(prefs.string("DefaultScanner"), std::nullopt);
    ASSERT_TRUE(prefs.set("DefaultScanner", "Epson DS-530 (USB)"));
    EXPECT_EQ(prefs.string("DefaultScanner"), "Epson DS-530 (USB)");
    ASSERT_TRUE(prefs.set("DefaultScanner", "Друг скенер"));
    EXPECT_EQ(prefs.string("DefaultScanner"), "Друг скенер");
    ASSERT_TRUE(prefs.set("skipTrust", true));
    EXPECT_EQ(prefs.boolean("skipTrust"), true);
    ASSERT_TRUE(prefs.set("empty", ""));
    // An empty value is a value: the key is present with "", which differs from the nullopt of a
    // key that is absent.
    EXPECT_EQ(prefs.string("empty"), "");

    // Setting a key again changes its own line, so DefaultScanner stays first although it was
    // written twice. Keys otherwise stand in the order they were first set.
    EXPECT_EQ(scratch::readFile(file), "DefaultScanner=Друг скенер\nskipTrust=true\nempty=\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(prefs.remove("DefaultScanner"));
    EXPECT_EQ(prefs.string("DefaultScanner"), std::nullopt);
    EXPECT_EQ(prefs.boolean("skipTrust"), true);
    // Removal asks for the key to be absent afterwards, so a key that was not there counts as
    // success.
    EXPECT_TRUE(prefs.remove("never-set"));

    ASSERT_TRUE(prefs.removeAll());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(prefs.boolean("skipTrust"), std::nullopt);
    EXPECT_TRUE(prefs.removeAll()) << "removing a store that is gone is no failure";
}

TEST_F(PreferencesTest, AValueIsTheRestOfTheLine) {
    Preferences prefs(file);
    ASSERT_TRUE(prefs.set("updateURL", "https://host.example/clib/?a=b=c&x= y "));
    // The line is split at its first "=". Everything after it belongs to the value, including
    // further "=" signs and the spaces at either side of "y".
    EXPECT_EQ(prefs.string("updateURL"), "https://host.example/clib/?a=b=c&x= y ");
    EXPECT_FALSE(prefs.set("a=b", "x")) << "a key with \"=\" could not be read back";
    EXPECT_FALSE(prefs.set("", "x"));
    // A line break inside a value would turn the rest of it into a line of its own, which could be
    // read back as another key.
    EXPECT_FALSE(prefs.set("key", "two\nlines"));
    EXPECT_FALSE(prefs.set("key", "carriage\rreturn"));
    EXPECT_FALSE(prefs.set("k\ney", "x"));
    // The refused calls must leave no trace, not even the part of the value before the break.
    EXPECT_EQ(prefs.string("key"), std::nullopt);
}

TEST_F(PreferencesTest, BooleansAndNumbersAreReadStrictly) {
    std::filesystem::create_directories(file.parent_path());
    scratch::writeFile(file,
                       "t=true\nf=false\none=1\nTrue=TRUE\nn=42\nneg=-7\nplus=+3\nfrac=4.5\nword=12abc\n"
                       "none=\nbig=99999999999999999999\n");
    Preferences prefs(file);
    EXPECT_EQ(prefs.boolean("t"), true);
    EXPECT_EQ(prefs.boolean("f"), false);
    // Just the exact words "true" and "false" are booleans; "1" and "TRUE" are treated as no
    // answer instead of being guessed at.
    EXPECT_EQ(prefs.boolean("one"), std::nullopt);
    EXPECT_EQ(prefs.boolean("True"), std::nullopt);
    EXPECT_EQ(prefs.integer("n"), 42);
    EXPECT_EQ(prefs.integer("neg"), -7);
    EXPECT_EQ(prefs.integer("plus"), std::nullopt);
    EXPECT_EQ(prefs.integer("frac"), std::nullopt);
    // The whole value has to be a number, so "12abc" does not yield 12.
    EXPECT_EQ(prefs.integer("word"), std::nullopt);
    EXPECT_EQ(prefs.integer("none"), std::nullopt);
    // The value lies past the range of a signed 64-bit integer. It is dropped, not clamped to the
    // largest one.
    EXPECT_EQ(prefs.integer("big"), std::nullopt);
    EXPECT_EQ(prefs.integer("missing"), std::nullopt);

    EXPECT_EQ(prefs.number("n"), 42.0);
    EXPECT_EQ(prefs.number("frac"), 4.5);
    EXPECT_EQ(prefs.number("neg"), -7.0);
    EXPECT_EQ(prefs.number("word"), std::nullopt);
    EXPECT_EQ(prefs.number("none"), std::nullopt);
    EXPECT_EQ(prefs.number("t"), std::nullopt);
}

TEST_F(PreferencesTest, NumbersAreDecimalWithAPoint) {
    std::filesystem::create_directories(file.parent_path());
    scratch::writeFile(file,
                       "half=0.5\nlead=.25\ncomma=1,5\nexp=1e3\ninf=inf\nnan=nan\nhex=0x10\ntwo=1.2.3\n");
    Preferences prefs(file);
    // 0.5, 0.25 and 4.5 are exact in binary, so comparing them for equality is sound.
    EXPECT_EQ(prefs.number("half"), 0.5);
    EXPECT_EQ(prefs.number("lead"), 0.25);
    // strtod would accept the exponent, "inf", "nan" and the hexadecimal form, and under some
    // locales the comma as well. The file's meaning must not depend on such extras or on the
    // user's locale.
    for (const char* key : {"comma", "exp", "inf", "nan", "hex", "two"}) {
        EXPECT_EQ(prefs.number(key), std::nullopt) << key;
    }
}

TEST_F(PreferencesTest, LinesItDoesNotKnowAreKept) {
    std::filesystem::create_directories(file.parent_path());
    // Two of the lines hold no key: a comment and a text without "=". A rewrite has to carry them
    // over in place.
    scratch::writeFile(file, "# written by hand\nupdateSeconds=60\njust some text\nDefaultScanner=old\n");
    Preferences prefs(file);
    ASSERT_TRUE(prefs.set("DefaultScanner", "new"));
    // A new key goes to the end of the file, while a known one is changed where it stands.
    ASSERT_TRUE(prefs.set("skipTrust", false));
    EXPECT_EQ(scratch::readFile(file),
              "# written by hand\nupdateSeconds=60\njust some text\nDefaultScanner=new\nskipTrust=false\n");
    ASSERT_TRUE(prefs.remove("updateSeconds"));
    EXPECT_EQ(scratch::readFile(file),
              "# written by hand\njust some text\nDefaultScanner=new\nskipTrust=false\n");
}

TEST_F(PreferencesTest, AChangeByAnotherWriterIsSeenAtOnce) {
    // Two objects on one path stand in for two components or processes; they share nothing but the
    // file.
    Preferences mine(file), theirs(file);
    ASSERT_TRUE(theirs.set("updateSeconds", "30"));
    EXPECT_EQ(mine.integer("updateSeconds"), 30);
    // Another process rewrites the file by hand.
    scratch::writeFile(file, "updateSeconds=45\n");
    // "30" and "45" give files of the same size, so the size alone could not reveal this change.
    EXPECT_EQ(mine.integer("updateSeconds"), 45);
    // The write has to start from the file as it is now. Starting from keys kept earlier would
    // bring back 30 and lose the other writer's 45.
    ASSERT_TRUE(mine.set("DefaultScanner", "x"));
    EXPECT_EQ(theirs.integer("updateSeconds"), 45);
    EXPECT_EQ(theirs.string("DefaultScanner"), "x");
}

// Counts the store's reads of its file.
struct CountedReads {
    // Atomic, so that the count stays right if a store is read from several threads.
    std::atomic<int> count{0};
    Preferences::Reader reader() {
        // The lambda holds a pointer to this object, so the counter must outlive the store that
        // uses it. The tests declare it before the store for that reason, as locals are destroyed
        // in reverse order.
        return [this](const std::filesystem::path& path, std::size_t limit) {
            ++count;
            return files::read(path, limit);
        };
    }
};

timespec modifiedAt(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

void setModified(const std::filesystem::path& path, timespec when) {
    // The first entry is the access time and the second the modification time; both are set to the
    // same moment.
    const timespec times[2] = {when, when};
    // A failed ASSERT leaves this helper only, and the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// As a file left alone since yesterday: far older than any stamp the file system might reuse.
void age(const std::filesystem::path& path) {
    timespec then = modifiedAt(path);
    // 86400 seconds are one day.
    then.tv_sec -= 86400;
    setModified(path, then);
}

TEST_F(PreferencesTest, AnUnchangedFileIsReadOnce) {
    std::filesystem::create_directories(file.parent_path());
    scratch::writeFile(file, "DefaultScanner=Epson\nskipTrust=true\nupdateSeconds=30\n");
    // A file written a moment ago has a stamp the store does not yet rely on, so without ageing it
    // would be read again and the count would exceed 1.
    age(file);
    CountedReads reads;
    Preferences prefs(file, {}, reads.reader());
    for (int request = 0; request < 3; ++request) {
        EXPECT_EQ(prefs.string("DefaultScanner"), "Epson");
        EXPECT_EQ(prefs.boolean("skipTrust"), true);
        EXPECT_EQ(prefs.integer("updateSeconds"), 30);
        // An absent key must be answered from the kept keys too, or each lookup of it would cost a
        // read.
        EXPECT_EQ(prefs.string("missing"), std::nullopt);
    }
    // Twelve lookups, three rounds of four, come from one read.
    EXPECT_EQ(reads.count, 1);
}

// What another program may do to the file after the store has kept its keys; each must be seen at
// the next read, though some leave the size or the modification time as they were.
TEST_F(PreferencesTest, AChangeByAnotherProgramIsSeen) {
    struct Change {
        const char* what;
        bool aged; // the kept file was old, not just written
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(const std::filesystem::path& file);
    };
    const Change changes[] = {
        {"rewritten in place to another size", true,
         [](const std::filesystem::path& f) { scratch::writeFile(f, "updateSeconds=300\n"); }},
        {"rewritten in place, same size, later stamp", true,
         [](const std::filesystem::path& f) {
             // Taken before the write, which moves the stamp to the present.
             timespec then = modifiedAt(f);
             scratch::writeFile(f, "updateSeconds=45\n");
             // One second later than the kept stamp, with the size still the same: the stamp has
             // to give the change away.
             then.tv_sec += 1;
             setModified(f, then);
         }},
        {"replaced by another file of the same size and stamp", true,
         [](const std::filesystem::path& f) {
             auto other = f.parent_path() / "new.conf";
             scratch::writeFile(other, "updateSeconds=45\n");
             // Size and modification time now equal those of the kept file, and rename preserves
             // both. What differs is the file itself, that is its inode.
             setModified(other, modifiedAt(f));
             std::filesystem::rename(other, f);
         }},
        // A file system's clock ticks coarsely: two writes within one tick get the same stamp.
        {"rewritten in place within the stamp it was read at, same size", false,
         [](const std::filesystem::path& f) {
             timespec then = modifiedAt(f);
             scratch::writeFile(f, "updateSeconds=45\n");
             // File, size and modification time now all match what was kept. The store must notice
             // that the stamp was too recent when it read the file, and so not rely on it.
             setModified(f, then);
         }},
    };
    for (const auto& c : changes) {
        // Each case starts from a new folder and a new store, so nothing kept in one can answer
        // for the next.
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        scratch::writeFile(file, "updateSeconds=30\n");
        if (c.aged) age(file);
        Preferences prefs(file);
        // This read is what fills the kept keys; without it the change below would meet an empty
        // memory and prove nothing.
        ASSERT_EQ(prefs.integer("updateSeconds"), 30) << c.what;
        c.change(file);
        // The cases write 45 or 300, so the shared check is that the old 30 is not given again.
        EXPECT_NE(prefs.integer("updateSeconds"), 30) << c.what;
    }
}

TEST_F(PreferencesTest, ItsOwnWritesUpdateTheKeptKeys) {
    CountedReads reads;
    // No stamp is taken as too fresh, so that only a change of the file would make it read again.
    Preferences prefs(file, {.sameStamp = std::chrono::nanoseconds(0)}, reads.reader());
    ASSERT_TRUE(prefs.set("DefaultScanner", "Epson"));
    ASSERT_TRUE(prefs.set("skipTrust", true));
    // The writes may read the file themselves, so the count is taken after them and just the
    // growth from here on matters.
    int afterWrites = reads.count;
    EXPECT_EQ(prefs.string("DefaultScanner"), "Epson");
    EXPECT_EQ(prefs.boolean("skipTrust"), true);
    EXPECT_EQ(reads.count, afterWrites);
    ASSERT_TRUE(prefs.remove("DefaultScanner"));
    afterWrites = reads.count;
    EXPECT_EQ(prefs.string("DefaultScanner"), std::nullopt);
    EXPECT_EQ(prefs.boolean("skipTrust"), true);
    EXPECT_EQ(reads.count, afterWrites);
    ASSERT_TRUE(prefs.removeAll());
    EXPECT_EQ(prefs.boolean("skipTrust"), std::nullopt);
}

// Damage put where a file stood whose keys are kept: the kept keys are not given any more, nothing is
// written over it, and a good file put back is read.
TEST_F(PreferencesTest, AKeptStoreThatIsDamagedHoldsNoKeys) {
    // One store object lives through the whole sequence of good file, damage, no file and good
    // file again, so each step tests what it remembers from the one before.
    for (auto what : inPlace::every) {
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        scratch::writeFile(file, "skipTrust=true\n");
        // Ageing makes the store rely on its kept keys, which is the state in which stale answers
        // could slip through.
        age(file);
        Preferences prefs(file);
        ASSERT_EQ(prefs.boolean("skipTrust"), true) << inPlace::caseName(what);
        inPlace::put(what, file);
        EXPECT_EQ(prefs.boolean("skipTrust"), std::nullopt) << inPlace::caseName(what);
        EXPECT_FALSE(prefs.set("skipTrust", false)) << inPlace::caseName(what);
        EXPECT_TRUE(inPlace::foreignUntouched(what, file));
        // remove_all also clears a folder with its content, and for a link it removes the link and
        // not its target.
        std::filesystem::remove_all(file);
        EXPECT_EQ(prefs.boolean("skipTrust"), std::nullopt) << inPlace::caseName(what) << ", then removed";
        scratch::writeFile(file, "skipTrust=false\n");
        age(file);
        // The key went from true to false, so an answer of true here would come from the keys kept
        // before the damage.
        EXPECT_EQ(prefs.boolean("skipTrust"), false) << inPlace::caseName(what) << ", then put back";
    }
}

// Writers on one object and on separate objects of the same store (each component may hold its
// own): every read-modify-write must see the others' keys.
TEST_F(PreferencesTest, ConcurrentWritersLoseNoKey) {
    Preferences shared(file);
    constexpr int threads = 8, keysEach = 25;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        // The thread's number is captured by value because the loop goes on changing t while the
        // thread runs.
        writers.emplace_back([&, t] {
            Preferences own(file);
            // Even threads share one object and odd ones use their own, so four writers meet
            // inside an object and four more come through separate ones.
            Preferences& prefs = t % 2 ? own : shared;
            for (int k = 0; k < keysEach; ++k) {
                if (!prefs.set("key" + std::to_string(t) + "." + std::to_string(k), std::to_string(k)))
                    ++failures;
            }
        });
    }
    // All writers must be done before the checks, and before shared and failures, which they hold
    // by reference, go out of scope.
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(failures, 0);
    for (int t = 0; t < threads; ++t) {
        for (int k = 0; k < keysEach; ++k) {
            // Each of the 8 * 25 = 200 keys holds its own index, for example key3.7=7. A writer
            // that worked from an outdated copy would show up as a missing key.
            EXPECT_EQ(shared.integer("key" + std::to_string(t) + "." + std::to_string(k)), k)
                << t << "." << k;
        }
    }
}

TEST_F(PreferencesTest, AStoreThatCannotBeReadIsNotOverwritten) {
    std::filesystem::create_directories(file.parent_path());
    scratch::writeFile(file, "DefaultScanner=kept\n");
    ASSERT_EQ(chmod(file.c_str(), 0200), 0); // writable, not readable
    int result = scratch::asUnprivileged({file.parent_path(), file}, [&] {
        Preferences prefs(file);
        // To change one key the store has to read the others first. Taking the unreadable file for
        // an empty one would replace it with skipTrust alone and lose DefaultScanner.
        if (prefs.set("skipTrust", true)) return 1;
        if (prefs.remove("DefaultScanner")) return 2;
        return 0;
    });
    EXPECT_EQ(result, 0);
    // Reading is allowed again so that the check below also works when the test itself is not run
    // by root.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(scratch::readFile(file), "DefaultScanner=kept\n");
}

// A FIFO, a link, a folder or a file far too large in the store's place: no key is read from it
// (and the read waits on nothing), and no write goes over it; the start sets it aside.
TEST_F(PreferencesTest, ADamagedStoreHoldsNoKeysAndIsNotWrittenOver) {
    for (auto what : inPlace::every) {
        inPlace::put(what, file);
        struct stat before {};
        // lstat describes a link itself, where stat would report on its target.
        ASSERT_EQ(lstat(file.c_str(), &before), 0);
        Preferences prefs(file);
        EXPECT_EQ(prefs.string("skipTrust"), std::nullopt) << inPlace::caseName(what);
        EXPECT_FALSE(prefs.set("skipTrust", true)) << inPlace::caseName(what);
        EXPECT_FALSE(prefs.remove("skipTrust")) << inPlace::caseName(what);
        struct stat after {};
        ASSERT_EQ(lstat(file.c_str(), &after), 0);
        // Replacing a file by rename gives the path a new inode, so an equal number shows that the
        // thing in place was not swapped.
        EXPECT_EQ(after.st_ino, before.st_ino) << inPlace::caseName(what);
        EXPECT_TRUE(inPlace::foreignUntouched(what, file));
    }
}

TEST(Uuid, IsARandomVersionFourUuidInUpperCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = randomUuid();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t p = 0; p < id.size(); ++p) {
            // The groups are 8-4-4-4-12 characters long, which puts the hyphens at 8, 13, 18 and
            // 23.
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(id[p], '-') << id;
            } else {
                EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'A' && id[p] <= 'F')) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << "version 4: " << id;
        // The fourth group starts at 19. Its top two bits are fixed to 10, which leaves the digits
        // 8, 9, A and B.
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << "RFC 4122 variant: " << id;
        seen.insert(id);
    }
    // A set drops duplicates, so a size of 200 means that no two were equal. With 122 random bits
    // a chance repeat is not a practical concern.
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace
} // namespace mscan
