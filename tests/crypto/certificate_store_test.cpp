/*
 * Covers the store that owns the "users", "devices" and "roots" folders: creating and removing
 * them, finding the base locations, and loading root certificates into a CertificateRootStore.
 * Most tests build a store on a temporary folder, which creates the three subfolders, then place
 * files or obstacles in them and enumerate. Counts returned, roots inserted and log lines are
 * compared, since unreadable entries are reported in the log and not as exceptions. The last test
 * checks how the three filters sort certificates and form their ids.
 */
#include "crypto/certificate_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "crypto/certificate_filter.h"
#include "crypto/certificate_root_store.h"
#include "support/cert_store_fixture.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;
using test::CertSubject;

class CertificateStoreTest : public test::CertStoreFixture {
 protected:
  void putRoots(const std::string& base) const {
    const std::string rel = fs::relative(fs::path(base) / "roots", root_.path()).string();
    put(rel + "/ca.crt", caPem());
    put(rel + "/X.CRT", certPem(CertSubject{"Other Root", "", {}}, true));
  }
};

TEST_F(CertificateStoreTest, EmptyRootCreatesNothingAndEnumeratesSilently) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  // With an empty root, a path such as "users" would be relative and land in the working
  // directory, so that is where stray folders are looked for.
  const fs::path cwd = fs::current_path();
  // Passes an empty string explicitly. The constructor without arguments is a different case: it
  // uses the user data directory.
  CertificateStore store{std::string()};
  EXPECT_FALSE(store.isInitialized());
  EXPECT_FALSE(store.initCertificateStore());
  for (const char* name : {"users", "devices", "roots"}) EXPECT_FALSE(fs::exists(cwd / name)) << name;
  CertificateRootStore roots;
  EXPECT_EQ(0, store.enumerateRootCertificates(roots));
  flushLog(*cap);
  // The one line is the marker from flushLog(), so neither construction nor enumeration logged
  // anything.
  ASSERT_EQ(1u, cap->lines().size()) << cap->lines().front().text;
}

TEST_F(CertificateStoreTest, InitialisationMakesTheThreeFolders) {
  struct Case {
    const char* name;
    const char* inTheWay;  // a plain file of this name in the root, or null
    bool initialised;
  };
  const Case cases[] = {
      {"missing root with parents", nullptr, true},
      {"a plain file \"devices\"", "devices", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Neither "a" nor "b" exists yet, so in the first case the store has to create the parents as
    // well.
    const fs::path rootDir = dir / "a" / "b";
    if (c.inTheWay != nullptr) {
      fs::create_directories(rootDir);
      test::writeFile((rootDir / c.inTheWay).string(), "x");
    }
    CertificateStore store(rootDir.string());
    EXPECT_EQ(c.initialised, store.isInitialized());
    EXPECT_EQ(rootDir.string(), store.getRoot());
    for (const char* name : {"users", "devices", "roots"}) {
      // One blocked folder does not stop the others: with a plain file "devices" in the way,
      // "users" and "roots" are still made, although the store counts as not initialised.
      const bool made = c.inTheWay == nullptr || std::string(name) != c.inTheWay;
      EXPECT_EQ(made, fs::is_directory(rootDir / name)) << name;
    }
    // Calling it again gives the same answer: success when the folders already exist, failure
    // while the plain file is still in the way.
    EXPECT_EQ(c.initialised, store.initCertificateStore());
  }
}

TEST_F(CertificateStoreTest, LoadsCrtFilesInAnyCaseAndSkipsTheRest) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  // Built before the files are written, which also creates the "roots" folder they go into.
  CertificateStore store(root());
  put("roots/ca.crt", caPem());
  put("roots/X.CRT", certPem(CertSubject{"Other Root", "", {}}, true));
  put("roots/cacert.pem", caPem());
  put("roots/broken.crt", "not a certificate\n");
  put("roots/ca.key", test::keyToPem(key()));
  fs::create_directories(path("roots/folder.crt"));
  fs::create_symlink("no-such-target", path("roots/dangling.crt"));  // only a missing file
  CertificateRootStore roots;
  // ca.crt and X.CRT are the two that count. cacert.pem and ca.key have other extensions,
  // folder.crt is a folder, dangling.crt leads nowhere, and broken.crt is tried but cannot be
  // parsed.
  EXPECT_EQ(2u, store.loadFromRootDir(path("roots"), roots));
  EXPECT_EQ(2u, roots.getAllCerts().size());
  EXPECT_TRUE(cap->waitFor("Loading root certificate from '" + path("roots") + "/broken.crt' failed"));
  EXPECT_TRUE(cap->waitFor("Add root certificate from " + quoted(path("roots/X.CRT"))));
  EXPECT_TRUE(cap->waitFor("Root Certificate:\n"));
  flushLog(*cap);
  // Just broken.crt may cause a load failure; the folder and the dangling link are passed over
  // without one.
  EXPECT_EQ(1u, cap->count("Loading root certificate from"));
  // A link to a missing target is not a file-system error that ends the folder, unlike the link to
  // itself in UnreadableEntryEndsTheFolderWithAWarning.
  EXPECT_TRUE(cap->absent("reading root certificate dir"));
}

TEST_F(CertificateStoreTest, EnumeratesEveryBaseLocation) {
  struct Case {
    const char* name;
    bool resourceIsRoot;  // else a separate resource folder
    bool rootsInRoot;
    bool rootsInResource;
    int count;
  };
  const Case cases[] = {
      {"roots in the root only", false, true, false, 2},
      {"roots in both", false, true, true, 4},
      // One folder is read once: the same certificates twice would be replaced with themselves.
      {"resource folder equal to the root", true, true, false, 2},
      {"no roots anywhere", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir base;
    test::TempDir resource;
    const std::string storeRoot = (base / "store").string();
    const std::string resourceDir = c.resourceIsRoot ? storeRoot : resource.str();
    Environment::accessInstance(false)->setStaticResourceDir(resourceDir);
    test::ScopedCaptureLog cap;
    logAll(*cap);
    CertificateStore store(storeRoot);
    std::vector<std::string> bases;
    store.getBaseLocations(bases);
    // The store's root comes first and the resource folder second. If both are the same path it
    // appears once, so its certificates are not read twice.
    const std::vector<std::string> expected =
        c.resourceIsRoot ? std::vector<std::string>{storeRoot}
                         : std::vector<std::string>{storeRoot, resourceDir};
    EXPECT_EQ(expected, bases);
    // The constructor has already made this folder. It must go for the "does not exist" line to be
    // logged; an empty one would be a different case.
    if (!c.rootsInRoot) fs::remove_all(fs::path(storeRoot) / "roots");
    auto putIn = [&](const std::string& dir) {
      fs::create_directories(fs::path(dir) / "roots");
      test::writeFile((fs::path(dir) / "roots" / "ca.crt").string(), caPem());
      test::writeFile((fs::path(dir) / "roots" / "X.CRT").string(), certPem(CertSubject{"Other", "", {}}, true));
    };
    if (c.rootsInRoot) putIn(storeRoot);
    if (c.rootsInResource) putIn(resourceDir);
    CertificateRootStore roots;
    // The count is the sum over the base locations, two files in each: 2 + 2 = 4 when both have
    // roots. ca.crt is the same certificate in both places and is still counted twice.
    EXPECT_EQ(c.count, store.enumerateRootCertificates(roots));
    EXPECT_EQ(static_cast<size_t>(c.count), roots.getAllCerts().size());
    if (c.count == 0) {
      EXPECT_TRUE(cap->waitFor("No root certificates inserted in root store, looked in " + storeRoot + ", " +
                               resourceDir));
      EXPECT_TRUE(cap->waitFor("Root certificate dir " + quoted(storeRoot + "/roots") + " does not exist (base=" +
                               storeRoot + ")"));
    } else {
      EXPECT_TRUE(cap->waitFor("Successfully added 2 root cert(s) from " + quoted(storeRoot + "/roots")));
    }
  }
}

TEST_F(CertificateStoreTest, QuotesPathsWithAmpersandEscapes) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  // The folder name holds both characters that need escaping. In quoted output an ampersand is
  // doubled and a quote gets an ampersand in front, so a&b"c is logged as a&&b&"c within the outer
  // quotes.
  const std::string storeRoot = (root_ / "a&b\"c").string();
  CertificateStore store(storeRoot);
  test::writeFile(storeRoot + "/roots/ca.crt", caPem());
  CertificateRootStore roots;
  EXPECT_EQ(1, store.enumerateRootCertificates(roots));
  EXPECT_TRUE(cap->waitFor("Successfully added 1 root cert(s) from \"" + root() + "/a&&b&\"c/roots\""));
}

// A file-system error while a "roots" folder is read ends that folder with a warning and what it
// gave so far; it never leaves enumerateRootCertificates as an exception.
TEST_F(CertificateStoreTest, UnreadableEntryEndsTheFolderWithAWarning) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  CertificateStore store(root());
  put("roots/ca.crt", caPem());
  // Reading the status of a link to itself fails (too many levels of links).
  fs::create_symlink("loop.crt", path("roots/loop.crt"));
  CertificateRootStore roots;
  // Starts at -1, a value outside the accepted range, so an exception that skipped the assignment
  // would show here too.
  int count = -1;
  EXPECT_NO_THROW(count = store.enumerateRootCertificates(roots));
  // Folder order is not fixed. If loop.crt is met first the result is 0; if ca.crt comes first it
  // is loaded and the result is 1.
  EXPECT_GE(count, 0);
  EXPECT_LE(count, 1);
  EXPECT_TRUE(cap->waitFor("Error system:" + std::to_string(ELOOP) + " reading root certificate dir " +
                           quoted(path("roots"))));
}

TEST_F(CertificateStoreTest, RootsFolderWithoutSearchPermissionWarns) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads the status of entries whatever the folder's mode";
  test::ScopedCaptureLog cap;
  logAll(*cap);
  CertificateStore store(root());
  put("roots/ca.crt", caPem());
  // Read permission without search permission: the names can be listed, but the status of an entry
  // cannot be read, so the error comes from the entries and not from opening the folder.
  ASSERT_EQ(0, ::chmod(path("roots").c_str(), 0444));
  CertificateRootStore roots;
  int count = -1;
  EXPECT_NO_THROW(count = store.enumerateRootCertificates(roots));
  ::chmod(path("roots").c_str(), 0755);
  // The mode is set back before the checks, because entries in a folder without search permission
  // cannot be deleted. No certificate could be read, so the count is 0 and not an error value.
  EXPECT_EQ(0, count);
  EXPECT_TRUE(cap->waitFor("Error system:" + std::to_string(EACCES) + " reading root certificate dir"));
}

TEST_F(CertificateStoreTest, RemovalAndRecreation) {
  {
    CertificateStore store{std::string()};
    // A store without a root has nothing to remove, and that counts as success.
    EXPECT_TRUE(store.removeCertificateStore());
  }
  CertificateStore store(root());
  // Puts a file in "users" so that removal has to delete a folder that is not empty.
  put("users/a.crt", caPem());
  ASSERT_TRUE(store.isInitialized());
  EXPECT_TRUE(store.removeCertificateStore());
  EXPECT_FALSE(store.isInitialized());
  for (const char* name : {"users", "devices", "roots"}) EXPECT_FALSE(fs::exists(root_ / name)) << name;
  EXPECT_TRUE(store.removeCertificateStore());  // not initialised: nothing to do
  // The same object can be initialised again after a removal, and this makes the three folders
  // anew.
  ASSERT_TRUE(store.initCertificateStore());
  for (const char* name : {"users", "devices", "roots"}) EXPECT_TRUE(fs::is_directory(root_ / name)) << name;

  // Gone behind the store's back: nothing removed, still initialised.
  for (const char* name : {"users", "devices", "roots"}) fs::remove_all(root_ / name);
  EXPECT_TRUE(store.removeCertificateStore());
  // The state is remembered, not read from the disk: the folders are gone and yet the store still
  // reports itself initialised.
  EXPECT_TRUE(store.isInitialized());
}

// Names are added after those already in the vector, so "x" stays in front. "roots" is not among
// the folders to back up.
TEST_F(CertificateStoreTest, BackupNamesAppend) {
  CertificateStore store(root());
  std::vector<std::string> names{"x"};
  EXPECT_TRUE(store.getDirNamesForBackup(names));
  EXPECT_EQ((std::vector<std::string>{"x", "users", "devices"}), names);
}

TEST_F(CertificateStoreTest, DefaultStoreLivesInTheUserDataDirectory) {
  CertificateStore store;
  // Without an argument the root is the user data directory, here the fixture's temporary home,
  // and the folders are made straight away.
  EXPECT_EQ(home_.str(), store.getRoot());
  EXPECT_TRUE(store.isInitialized());
  EXPECT_TRUE(fs::is_directory(home_ / "users"));
}

// A certificate with an e-mail address is a user, and so is a self-signed one without it; "dev-1"
// has neither trait and is a device. The id is the common name for a device and the e-mail address
// for Alice.
TEST_F(CertificateStoreTest, Filters) {
  Certificate::Ptr device = Certificate::createFromPemString(certPem(CertSubject{"dev-1", "", {}}));
  Certificate::Ptr user = Certificate::createFromPemString(certPem(CertSubject{"Alice", "a@b.c", {}}));
  Certificate::Ptr self = Certificate::createFromPemString(certPem(CertSubject{"me", "", {}}, true));
  ASSERT_TRUE(device && user && self);
  CertListDeviceFilter devices;
  CertListUserFilter users;
  CertListRootFilter rootFilter;
  EXPECT_TRUE(devices.isRequiredType(device));
  EXPECT_FALSE(devices.isRequiredType(user));
  EXPECT_EQ("dev-1", devices.certId(device));
  EXPECT_TRUE(users.isRequiredType(user));
  EXPECT_TRUE(users.isRequiredType(self));
  EXPECT_FALSE(users.isRequiredType(device));
  EXPECT_EQ("a@b.c", users.certId(user));
  EXPECT_EQ("trelkca", rootFilter.certId(device));
  // Comparing addresses shows that certId() returns a reference to one fixed string whatever
  // certificate is passed, so the root filter's id cannot tell two roots apart.
  EXPECT_EQ(&rootFilter.certId(device), &rootFilter.certId(user));
  EXPECT_STREQ("users", users.location());
  EXPECT_STREQ("devices", devices.location());
  EXPECT_STREQ("roots", rootFilter.location());
}

}  // namespace
}  // namespace trelk
