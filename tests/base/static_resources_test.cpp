#include "base/static_resources.h"

#include <sys/stat.h>

#include <cstdio>
#include <numeric>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/environment.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace fs = boost::filesystem;

namespace trelk {
namespace {

const char* const kFiles[] = {"roots/ca.crt",    "roots/ca-2016.crt", "roots/cacert.pem",   "users/guest.crt",
                              "users/guest.key", "users/guest-2016.crt", "users/guest-2016.key"};

// Runs a shell command and returns its standard output and error; `status` gets its exit status.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  status = ::pclose(pipe);
  return out;
}

std::string run(const std::string& command) {
  int status;
  std::string out = run(command, status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

size_t utf8Characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class StaticResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status;
    run("openssl version", status);
    ASSERT_EQ(status, 0) << "the openssl command line tool is needed to check the resource files";
  }
  std::string at(const std::string& relative) const { return test::inDir(tmp, relative); }

  test::ScopedCaptureLog cap;
  test::TempDir tmp;
};

TEST_F(StaticResourcesTest, InstallsTheSevenFilesAsStoredPlusALineEnd) {
  Log::enableString("*.info", __FILE__, __LINE__);
  ASSERT_TRUE(StaticResources::installFiles(tmp.str()));
  const std::string texts[] = {cacrt, ca2016crt, std::accumulate(cacertpem.begin(), cacertpem.end(), std::string()),
                               guestcrt, guestkey, guest2016crt, guest2016key};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(test::fileText(at(kFiles[i])), texts[i] + "\n") << kFiles[i];
    EXPECT_EQ(texts[i].front(), '\n') << kFiles[i];
    EXPECT_EQ(texts[i].back(), '\n') << kFiles[i];
    EXPECT_TRUE(cap->waitFor(std::string("Successfully installed '") + kFiles[i] + "' to " + tmp.str()));
  }
}

TEST_F(StaticResourcesTest, GuestProfilesVerifyAgainstTheirRoots) {
  ASSERT_TRUE(StaticResources::installFiles(tmp.str()));
  const struct {
    const char* root;
    const char* cert;
    const char* key;
    const char* subject;
    int rootBits;
  } profiles[] = {
      {"roots/ca.crt", "users/guest.crt", "users/guest.key", "emailAddress = guest", 2048},
      {"roots/ca-2016.crt", "users/guest-2016.crt", "users/guest-2016.key", "emailAddress = guest2", 4096},
  };
  for (const auto& p : profiles) {
    EXPECT_EQ(run("openssl verify -CAfile " + at(p.root) + " " + at(p.cert)), at(p.cert) + ": OK\n");
    // The certificate's public key is the key file's.
    EXPECT_EQ(run("openssl x509 -noout -pubkey -in " + at(p.cert)), run("openssl pkey -pubout -in " + at(p.key)));
    EXPECT_EQ(run("openssl x509 -noout -subject -in " + at(p.cert)), std::string("subject=") + p.subject + "\n");
    EXPECT_NE(run("openssl rsa -noout -text -in " + at(p.key)).find("Private-Key: (1024 bit"), std::string::npos);
    EXPECT_NE(run("openssl x509 -noout -text -in " + at(p.root)).find("Public-Key: (" + std::to_string(p.rootBits)),
              std::string::npos);
    EXPECT_EQ(modeOf(at(p.key)), 0600u) << p.key;
  }
  // Each guest belongs to its own root only.
  int status;
  run("openssl verify -CAfile " + at("roots/ca.crt") + " " + at("users/guest-2016.crt"), status);
  EXPECT_NE(status, 0);
}

TEST_F(StaticResourcesTest, BundleHasOneNamedEntryPerCertificate) {
  ASSERT_TRUE(StaticResources::installCurlCertificates(tmp.str()));
  EXPECT_FALSE(fs::exists(at("users")));
  EXPECT_FALSE(fs::exists(at("roots/ca.crt")));
  ASSERT_GT(cacertpem.size(), 100u);
  EXPECT_NE(cacertpem[0].find("## Bundle of CA Root Certificates\n"), std::string::npos);
  for (size_t i = 1; i < cacertpem.size(); ++i) {
    const std::string& entry = cacertpem[i];
    // An empty line, the name, '=' as long as the name in characters, the PEM certificate.
    ASSERT_EQ(entry.front(), '\n');
    const size_t nameEnd = entry.find('\n', 1);
    const size_t ruleEnd = entry.find('\n', nameEnd + 1);
    ASSERT_NE(ruleEnd, std::string::npos);
    const std::string name = entry.substr(1, nameEnd - 1);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(entry.substr(nameEnd + 1, ruleEnd - nameEnd - 1), std::string(utf8Characters(name), '=')) << name;
    EXPECT_EQ(entry.compare(ruleEnd + 1, 27, "-----BEGIN CERTIFICATE-----"), 0) << name;
  }
  const std::string file = at("roots/cacert.pem");
  size_t bytes = 1;
  for (const std::string& piece : cacertpem) bytes += piece.size();
  EXPECT_EQ(fs::file_size(file), bytes);
  // Every entry is a certificate that openssl reads.
  const std::string subjects =
      run("openssl crl2pkcs7 -nocrl -certfile " + file + " | openssl pkcs7 -print_certs -noout | grep -c '^subject='");
  EXPECT_EQ(subjects, std::to_string(cacertpem.size() - 1) + "\n");
}

TEST_F(StaticResourcesTest, SecondInstallOverwritesAndKeysStayPrivate) {
  fs::create_directories(at("users"));
  test::writeFile(at("users/guest.key"), "old");
  ::chmod(at("users/guest.key").c_str(), 0644);
  const mode_t oldMask = ::umask(0);
  const bool ok = StaticResources::installFiles(tmp.str());
  ::umask(oldMask);
  ASSERT_TRUE(ok);
  EXPECT_EQ(test::fileText(at("users/guest.key")), guestkey + "\n");
  EXPECT_EQ(modeOf(at("users/guest.key")), 0600u);
  EXPECT_EQ(modeOf(at("users/guest-2016.key")), 0600u);
  EXPECT_EQ(modeOf(at("users/guest.crt")), 0666u);  // only the keys are private

  test::writeFile(at("roots/ca.crt"), "changed");
  ASSERT_TRUE(StaticResources::installFiles(tmp.str()));
  EXPECT_EQ(test::fileText(at("roots/ca.crt")), cacrt + "\n");
}

TEST_F(StaticResourcesTest, FolderInTheWayStopsBeforeWriting) {
  test::writeFile(at("roots"), "a file");
  EXPECT_FALSE(StaticResources::installFiles(tmp.str()));
  EXPECT_TRUE(cap->waitFor("Error creating directory for static resource 'roots/ca.crt' in " + tmp.str()));
  EXPECT_FALSE(fs::exists(at("users")));
}

TEST_F(StaticResourcesTest, StopsAtTheFirstFileThatFails) {
  test::writeFile(at("users"), "a file");
  EXPECT_FALSE(StaticResources::installFiles(tmp.str()));
  EXPECT_TRUE(cap->waitFor("Error creating directory for static resource 'users/guest.crt' in " + tmp.str()));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::is_regular_file(at(kFiles[i]))) << kFiles[i];
}

TEST_F(StaticResourcesTest, FailedWriteIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to provoke a failing write";
  EXPECT_FALSE(StaticResources::installFile("/dev", "full", cacrt));
  EXPECT_TRUE(cap->waitFor("Error writing static resource 'full' to /dev"));
  EXPECT_FALSE(StaticResources::installFile(tmp.str(), "", cacrt));  // the folder itself
  EXPECT_TRUE(cap->waitFor("Error writing static resource '' to " + tmp.str()));
}

TEST_F(StaticResourcesTest, UserDataDirectoryInstall) {
  CommonEnvironment* env = Environment::accessInstance(false);
  env->setTrelkUserDataDir(at("data"));
  EXPECT_TRUE(StaticResources::installFiles());
  EXPECT_TRUE(fs::is_regular_file(at("data/users/guest-2016.key")));
  fs::remove_all(at("data/roots"));
  EXPECT_TRUE(StaticResources::installCurlCertificates());
  EXPECT_TRUE(fs::is_regular_file(at("data/roots/cacert.pem")));

  // A user data directory that cannot be used: nothing is written anywhere.
  test::writeFile(at("blocked"), "a file");
  env->setTrelkUserDataDir(at("blocked/data"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(StaticResources::installFiles());
  EXPECT_FALSE(StaticResources::installCurlCertificates());
  ::testing::internal::GetCapturedStderr();
  env->setTrelkUserDataDir("");
}

}  // namespace
}  // namespace trelk
