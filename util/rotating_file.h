#pragma once
// A text file opened for appending that is moved aside under a numbered name (".1" newest) once
// it has grown beyond a size limit, keeping a bounded number of older files. Used by the log
// thread only: not synchronised.
#include <string>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>

namespace trelk {

class RotatingFile {
 public:
  // A maxCount below 2 becomes 2. No file is opened yet.
  RotatingFile(boost::filesystem::path path, int maxSize, int maxCount);
  virtual ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Rotates when the file has grown beyond the limit, opens it when none is open; the caller
  // checks `is_open()` before writing.
  virtual boost::filesystem::ofstream& getOfStream();

  bool shouldRotate();
  bool rotate();
  void open();
  boost::filesystem::path filePath(int i) const;
  // Throws the file-system error when an existing file cannot be removed.
  void removeFileRotations();
  int countFiles() const;

  int maxSize() const { return maxSize_; }
  int maxCount() const { return maxCount_; }

 private:
  boost::filesystem::ofstream stream_;
  int maxSize_;
  int maxCount_;
  boost::filesystem::path path_;
};

// Percent-encodes what would make `name` unusable as one file name on common file systems.
std::string encodeFilename(const std::string& name);
// Keeps everything up to the last '/' and encodes the rest.
std::string encodeFilenamePart(const std::string& path);

}  // namespace trelk
