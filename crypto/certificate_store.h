#pragma once
// The certificate tree on disk: below a root directory the folders "users" (profiles),
// "devices" (device certificates with keys) and "roots" (trusted roots). A store names the
// tree, makes and removes its folders, lists the base locations in which certificates are
// searched, and loads the roots into a root store. Short-lived: built for one operation on the
// calling thread.
#include <cstddef>
#include <string>
#include <vector>

#include "util/object_tracker.h"

namespace trelk {

class CertificateRootStore;

class CertificateStore {
 public:
  // Rooted in the user data directory; the root stays empty when that cannot be had.
  CertificateStore();
  explicit CertificateStore(const std::string& root);

  // Makes sure "users", "devices" and "roots" exist below the root (each is attempted); true and
  // initialised once all three are there. An empty root is false.
  [[nodiscard]] bool initCertificateStore();
  bool isInitialized() const { return initialized_; }
  // Deletes the three folders with their contents; true when nothing failed (a store that is
  // not initialised touches nothing). The first successful removal makes it not initialised.
  [[nodiscard]] bool removeCertificateStore();
  // The root, then the resource folder that holds "users" when there is one (twice the same
  // folder when the two coincide).
  void getBaseLocations(std::vector<std::string>& out);
  // Appends "users" and "devices"; always true.
  bool getDirNamesForBackup(std::vector<std::string>& out);
  // Loads the ".crt" files of every base location's "roots" folder into roots; the number added.
  // 0 without a line when the store is not initialised; never fails.
  int enumerateRootCertificates(CertificateRootStore& roots);
  // One "roots" folder: the number of certificates added. A folder that cannot be opened counts
  // as empty; one that fails while being read ends with a warning and the count so far.
  size_t loadFromRootDir(const std::string& dir, CertificateRootStore& roots);
  const std::string& getRoot() const { return root_; }

 private:
  std::string root_;
  bool initialized_ = false;
  ObjectTracker tracker_;
};

}  // namespace trelk
