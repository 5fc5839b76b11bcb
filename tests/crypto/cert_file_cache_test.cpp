/*
 * Runs the file-backed certificate lists against real folders below a temporary store root and
 * checks scanning, lookup, loading, renaming and removal. The fixture first makes an initialised
 * store; a test then writes PEM files under "users" or "devices" and builds a list on that store.
 * Outcomes are judged three ways: by result or event code, by which files remain on disk, and by
 * captured log lines. Tests that look up ids write their files before building the list, while
 * several change the folder afterwards to see how a list copes when disk and cache disagree.
 */
#include "crypto/cert_file_cache.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "crypto/cert_lists.h"
#include "crypto/certificate_store.h"
#include "support/cert_store_fixture.h"
#include "util/trelk_events.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;
using test::CertSubject;

class CertFileCacheTest : public test::CertStoreFixture {
 protected:
  void SetUp() override {
    CertStoreFixture::SetUp();
    // The base SetUp() has to run first, since the store is built on the root() it provides. A
    // failed assertion here keeps the test body from running, so tests may dereference store_
    // without checking it.
    store_ = std::make_unique<CertificateStore>(root());
    ASSERT_TRUE(store_->isInitialized());
  }
  // Starts from an empty vector and checks that the count returned by listIds() equals the number
  // of ids written, so tests need to compare the ids alone.
  static std::vector<std::string> ids(const CertFileCache& cache) {
    std::vector<std::string> out;
    const size_t n = cache.listIds(out);
    EXPECT_EQ(n, out.size());
    return out;
  }

  std::unique_ptr<CertificateStore> store_;
};

// A given file name wins over the id. Otherwise the id is used with "@" turned into "_at_", as in
// "x@y@z" to "x_at_y_at_z". A slash becomes "%2F" in either source, so "../up" ends up as the
// single path component "..%2Fup". Two empty inputs give an empty name.
TEST(CertFileNameTest, NamesFromFileNameOrId) {
  struct Case {
    const char* fileName;
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {"", "a@b.c", "a_at_b.c"},       {"", "x@y@z", "x_at_y_at_z"}, {"given", "a@b.c", "given"},
      {"", "dev-1", "dev-1"},          {"", "", ""},                 {"", "../up", "..%2Fup"},
      {"a/b", "", "a%2Fb"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, toFileName(c.fileName, c.id)) << c.fileName << "|" << c.id;
}

// Of the files written below, two are listed: the pairs "a_at_b.c" and "self". The ids come from
// the certificates and not from the file names: the e-mail if there is one, else the common name,
// so self.crt is listed as "me".
TEST_F(CertFileCacheTest, ScanListsKeyedProfilesById) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  putPair("users", "a_at_b.c", CertSubject{"Alice", "a@b.c", {}});
  putPair("users", "self", CertSubject{"me", "", {}}, "pw", true);
  put("users/nokey.crt", certPem(CertSubject{"Nokey", "n@b.c", {}}));
  put("users/broken.crt", "not pem\n");
  put("users/dev.crt", certPem(CertSubject{"dev-1", "", {}}));  // neither self-signed nor an e-mail
  put("users/a_at_b.c.pem", certPem(CertSubject{"Other", "o@b.c", {}}));
  CertListUser users(*store_, true);
  EXPECT_EQ((std::vector<std::string>{"a@b.c", "me"}), ids(users));

  const std::string dir = quoted(path("users"));
  EXPECT_TRUE(cap->waitFor("Certificate without private key. File missing: " + quoted(path("users/nokey.key"))));
  // The count is 1 although dev.crt has no key file either: dev.crt is turned down for its type
  // and is not counted as keyless.
  EXPECT_TRUE(cap->waitFor("1 certificate(s) without matching key (file) found in " + dir));
  EXPECT_TRUE(cap->waitFor("Loading certificate from " + quoted(path("users/broken.crt")) + " failed"));
  EXPECT_TRUE(cap->waitFor("The certificate in " + quoted(path("users/dev.crt")) + " is not the required type"));
  EXPECT_TRUE(cap->waitFor("Successfully found 2 certificate(s) in " + dir));

  std::string keyPath, certPath;
  EXPECT_EQ(CertFileCache::OK, users.getFileInfo("a_at_b.c", keyPath, certPath));
  EXPECT_EQ(path("users/a_at_b.c.key"), keyPath);
  EXPECT_EQ(path("users/a_at_b.c.crt"), certPath);
  // nokey.crt exists, but this list was built to require keys, so the lookup fails. The keyless
  // list below accepts the same name.
  EXPECT_EQ(CertFileCache::KEY_FILE_MISSING, users.getFileInfo("nokey", keyPath, certPath));
  CertListUser keyless(*store_, false);
  // Seeded with a value so that the empty string expected afterwards proves that the call clears
  // the key path and does not merely leave it alone.
  keyPath = "x";
  EXPECT_EQ(CertFileCache::OK, keyless.getFileInfo("nokey", keyPath, certPath));
  EXPECT_EQ("", keyPath);
  EXPECT_EQ(CertFileCache::CERT_FILE_MISSING, keyless.getFileInfo("absent", keyPath, certPath));
}

// The user data directory is the store's root and holds the profiles, as after the built-in
// resources were installed: the search for built-in profiles falls back to it, and the folder is
// still read once, with neither an error nor a warning.
TEST_F(CertFileCacheTest, AStoreInTheUserDataDirectoryReadsItsProfilesOnce) {
  // Makes the user data directory and the store's root the same folder, so a search that visited
  // both without comparing them would report the profile twice.
  Environment::accessInstance(false)->setTrelkUserDataDir(root());
  putPair("users", "a_at_b.c", CertSubject{"Alice", "a@b.c", {}});
  test::ScopedCaptureLog cap;
  logAll(*cap);
  CertificateStore store(root());
  CertListUser users(store, true);
  EXPECT_EQ((std::vector<std::string>{"a@b.c"}), ids(users));
  flushLog(*cap);
  EXPECT_EQ(1u, cap->count("Successfully found 1 certificate(s)"));
  for (const auto& line : cap->lines()) {
    // Marker lines written for flushing are not output of the code under test, so their log level
    // must not count as a complaint.
    if (line.text.find("--flush ") != std::string::npos) continue;
    const bool complaint = line.level == LogMask::FATAL || line.level == LogMask::ERR ||
                           line.level == LogMask::WARN || line.level == LogMask::ADERR;
    EXPECT_FALSE(complaint) << line.text;
  }
}

// With empty folders the list stays empty, and the wording of the log line depends on whether keys
// are required. Looking up an id then gives CERT_ID_NOT_FOUND for both kinds of list.
TEST_F(CertFileCacheTest, NothingFoundIsReportedPerKind) {
  struct Case {
    bool requireKey;
    const char* line;
  };
  const Case cases[] = {
      {true, "Did not find any certificates with matching key in one of the dirs "},
      {false, "Did not find any certificates in one of the dirs "},
  };
  for (const Case& c : cases) {
    test::ScopedCaptureLog cap;
    logAll(*cap);
    // Built after the capture starts, so that lines logged during construction are caught as well.
    CertListUser users(*store_, c.requireKey);
    EXPECT_TRUE(ids(users).empty());
    EXPECT_TRUE(cap->waitFor(c.line + root()));
    int error = 0;
    EXPECT_FALSE(users.getCertificate("a@b.c", "pw", error, false));
    EXPECT_EQ(Event::CERT_ID_NOT_FOUND, error);
  }
}

// Separates the ways a lookup can fail: unknown id, wrong password, key file gone, certificate
// file gone. Each has its own event code, and callers can tell them apart only by that code, since
// the returned pointer is null in all four.
TEST_F(CertFileCacheTest, ReadsProfilesWithTheirKey) {
  putPair("users", "a_at_b.c", CertSubject{"Alice", "a@b.c", {}}, "secret");
  CertListUser users(*store_, true);
  struct Case {
    const char* name;
    const char* id;
    const char* password;
    int error;
  };
  const Case cases[] = {
      {"right password", "a@b.c", "secret", 0},
      {"wrong password", "a@b.c", "wrong", Event::CERT_INVALID_PSW},
      {"unknown id", "x@b.c", "secret", Event::CERT_ID_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedCaptureLog cap;
    logAll(*cap);
    // Starts at -1 so that the expected 0 on success proves the call writes the code in that case
    // too.
    int error = -1;
    Certificate::Ptr cert = users.getCertificate(c.id, c.password, error, true);
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.error == 0, cert != nullptr);
    if (cert) {
      EXPECT_EQ("a@b.c", cert->getUserId());
      EXPECT_TRUE(cert->verifyKey());
    }
    if (c.error == Event::CERT_INVALID_PSW) {
      EXPECT_TRUE(cap->waitFor("Error reading certificate. Key invalid: " + quoted(path("users/a_at_b.c.key"))));
    }
  }

  // The files go after the scan: the key first, then the certificate.
  fs::remove(path("users/a_at_b.c.key"));
  int error = 0;
  // The id is still known from the scan, so the answer is a missing key file and not
  // CERT_ID_NOT_FOUND.
  EXPECT_FALSE(users.getCertificate("a@b.c", "secret", error, true));
  EXPECT_EQ(Event::CERT_KEY_FILE_MISSING, error);
  fs::remove(path("users/a_at_b.c.crt"));
  // Both files are missing now. The certificate's absence is the one reported, so it takes
  // precedence over the key's.
  EXPECT_FALSE(users.getCertificate("a@b.c", "secret", error, true));
  EXPECT_EQ(Event::CERT_FILE_NOT_FOUND, error);
}

TEST_F(CertFileCacheTest, KeylessListIsNamedByFile) {
  put("users/a_at_b.c.crt", certPem(CertSubject{"Alice", "a@b.c", {}}));
  put("users/broken.crt", certPem(CertSubject{"Bob", "b@b.c", {}}));
  CertListUser users(*store_, false);
  EXPECT_EQ((std::vector<std::string>{"a_at_b.c", "broken"}), ids(users));
  int error = -1;
  // The list holds "a_at_b.c", yet the e-mail form finds it too, which fits the mapping of "@" to
  // "_at_" in toFileName().
  Certificate::Ptr cert = users.getCertificateOnly("a@b.c", error, true);
  ASSERT_TRUE(cert);
  EXPECT_EQ("a@b.c", cert->getUserId());
  EXPECT_EQ(nullptr, cert->getPrivateKey());

  test::ScopedCaptureLog cap;
  logAll(*cap);
  // Damaged only after the scan accepted it. The load has to read the file again to notice, and
  // reports CERT_FILE_INVALID because the file is still there.
  test::writeFile(path("users/broken.crt"), "damaged after the scan\n");
  EXPECT_FALSE(users.getCertificateOnly("broken", error, true));
  EXPECT_EQ(Event::CERT_FILE_INVALID, error);
  EXPECT_TRUE(cap->waitFor("Error reading certificate in '" + quoted(path("users/broken.crt")) + "'"));
}

// A profile scanned from a capitalised extension is read and removed under that extension.
TEST_F(CertFileCacheTest, CapitalisedExtensionLoadsAndRemoves) {
  put("users/X.CRT", certPem(CertSubject{"Alice", "a@b.c", {}}));
  put("users/X.key", test::keyToPem(key(), "pw"));
  CertListUser users(*store_, true);
  EXPECT_EQ((std::vector<std::string>{"a@b.c"}), ids(users));
  int error = -1;
  Certificate::Ptr cert = users.getCertificate("a@b.c", "pw", error, true);
  ASSERT_TRUE(cert) << error;
  EXPECT_EQ(0, error);
  EXPECT_EQ(CertFileCache::OK, users.removeCert("a@b.c"));
  EXPECT_FALSE(fs::exists(path("users/X.CRT")));
  EXPECT_FALSE(fs::exists(path("users/X.key")));
}

// Both pairs have a key, so the type alone decides: the certificate with an e-mail address is
// refused for the device list and the refusal is logged with its path.
TEST_F(CertFileCacheTest, DeviceListTakesDeviceCertificatesOnly) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  putPair("devices", "dev", CertSubject{"dev-1", "", {}});
  putPair("devices", "user", CertSubject{"Alice", "a@b.c", {}});
  CertListDevice devices(*store_);
  EXPECT_EQ((std::vector<std::string>{"dev-1"}), ids(devices));
  EXPECT_TRUE(cap->waitFor("The certificate in " + quoted(path("devices/user.crt")) + " is not the required type"));
}

TEST_F(CertFileCacheTest, LaterFileOfTheSameIdWins) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  putPair("users", "one", CertSubject{"Alice", "a@b.c", {}});
  putPair("users", "two", CertSubject{"Alice", "a@b.c", {}});
  CertListUser users(*store_, true);
  EXPECT_EQ((std::vector<std::string>{"a@b.c"}), ids(users));
  // The expected text stops before the file names, so the test holds whichever of the two files is
  // read first.
  EXPECT_TRUE(cap->waitFor("Replacing certificate (a@b.c). File '"));
}

// Removal takes the id, not the base name, and also deletes the ".tpk" file beside the pair. Other
// profiles in the folder stay listed.
TEST_F(CertFileCacheTest, RemovesEveryFileOfAProfile) {
  putPair("users", "a_at_b.c", CertSubject{"Alice", "a@b.c", {}});
  put("users/a_at_b.c.tpk", "pending");
  putPair("users", "b_at_b.c", CertSubject{"Bob", "b@b.c", {}});
  CertListUser users(*store_, true);
  EXPECT_EQ(CertFileCache::ID_NOT_FOUND, users.removeCert("x@b.c"));
  EXPECT_EQ(CertFileCache::OK, users.removeCert("a@b.c"));
  for (const char* ext : {".crt", ".key", ".tpk"}) EXPECT_FALSE(fs::exists(path(std::string("users/a_at_b.c") + ext)));
  EXPECT_EQ((std::vector<std::string>{"b@b.c"}), ids(users));

  // The certificate went behind the cache's back: the entry stays, the key too.
  test::ScopedCaptureLog cap;
  logAll(*cap);
  fs::remove(path("users/b_at_b.c.crt"));
  // Removing a file that does not exist sets no system error, hence "system:0" in the log, but it
  // still counts as a failure. The key survives because the certificate has to go first.
  EXPECT_EQ(CertFileCache::FAILED, users.removeCert("b@b.c"));
  EXPECT_TRUE(cap->waitFor("Error system:0 removing cert (b@b.c) from cert store: " +
                           quoted(path("users/b_at_b.c.crt"))));
  EXPECT_TRUE(fs::exists(path("users/b_at_b.c.key")));
  EXPECT_EQ((std::vector<std::string>{"b@b.c"}), ids(users));
}

// Renaming works on base names in the folder. The list is built while the folder is empty and the
// files hold plain words, so neither a scanned entry nor a readable certificate is needed.
TEST_F(CertFileCacheTest, RenamesProfileFiles) {
  CertListUser users(*store_, true);
  struct Case {
    const char* name;
    bool key;
    bool pending;
    bool keyTargetBlocked;  // the target ".key" is a folder that is not empty
    CertFileCache::result_t result;
  };
  const Case cases[] = {
      {"all three files", true, true, false, CertFileCache::OK},
      {"certificate alone", false, false, false, CertFileCache::OK},
      {"key cannot follow", true, false, true, CertFileCache::KEY_RENAME_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("users"));
    put("users/from.crt", "crt");
    if (c.key) put("users/from.key", "key");
    if (c.pending) put("users/from.tpk", "tpk");
    // Puts a file inside a folder called "to.key", so renaming from.key onto that name must fail.
    if (c.keyTargetBlocked) put("users/to.key/inside", "x");
    EXPECT_EQ(c.result, users.renameCert("from", "to"));
    // A rename is all or nothing for the pair: when the key cannot follow, the certificate must be
    // found under its old name again and "to.crt" must not exist.
    const bool moved = c.result == CertFileCache::OK;
    EXPECT_EQ(moved, fs::exists(path("users/to.crt")));
    EXPECT_EQ(!moved, fs::exists(path("users/from.crt")));
    if (c.key) {
      EXPECT_TRUE(fs::is_regular_file(path(moved ? "users/to.key" : "users/from.key")));
    }
    if (c.pending) {
      EXPECT_TRUE(fs::exists(path("users/to.tpk")));
    }
  }
  fs::remove_all(path("users"));
  fs::create_directories(path("users"));
  EXPECT_EQ(CertFileCache::FAILED, users.renameCert("none", "to"));
  // The last argument decides what a missing source means: with true it counts as success, with
  // false as failure. A profile without a ".tpk" file can thus still be renamed.
  EXPECT_TRUE(users.renameFile("none", ".tpk", "to", ".tpk", true));
  EXPECT_FALSE(users.renameFile("none", ".tpk", "to", ".tpk", false));
}

// Names given by callers never reach outside the list's folder.
TEST_F(CertFileCacheTest, NamesWithASlashStayInTheFolder) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  putPair("users", "from", CertSubject{"Alice", "a@b.c", {}});
  putPair("devices", "dev", CertSubject{"dev-1", "", {}});
  CertListUser users(*store_, true);
  // Joined to the folder unchecked, this name would lead to "escaped.crt" in the store's root,
  // which is the path tested below.
  EXPECT_EQ(CertFileCache::FAILED, users.renameCert("from", "../escaped"));
  EXPECT_TRUE(cap->waitFor("An error occurred when renaming " + quoted(path("users/from.crt")) + " to ../escaped.crt: "));
  EXPECT_FALSE(fs::exists(path("escaped.crt")));
  EXPECT_TRUE(fs::exists(path("users/from.crt")));
  EXPECT_EQ(CertFileCache::FAILED, users.renameCert("../devices/dev", "taken"));
  EXPECT_TRUE(fs::exists(path("devices/dev.crt")));
  std::string keyPath, certPath;
  // The device pair does exist with its key, so the error comes from the name and not from a file
  // that is absent. The certificate path stays empty.
  EXPECT_EQ(CertFileCache::KEY_FILE_MISSING, users.getFileInfo("../devices/dev", keyPath, certPath));
  EXPECT_TRUE(certPath.empty());
}

}  // namespace
}  // namespace trelk
