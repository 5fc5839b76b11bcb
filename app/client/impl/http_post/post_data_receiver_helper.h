#pragma once
// Reads the form body of one web UI request from its POST data source and parses it into
// name/value pairs (the form-body parser of util/parse_web_data.h does the parsing).
#include <map>
#include <string>

class PostDataReceiverInterface;

namespace trelk {

class PostDataReceiverHelper {
 public:
  // Results of receiveAndParsePostData besides the receiver's own non-zero statuses.
  static constexpr int kOk = 0;
  static constexpr int kEmptyMimeType = 4;
  static constexpr int kUnparsable = 5;

  // `receiver` is not owned and must outlive the helper.
  explicit PostDataReceiverHelper(PostDataReceiverInterface* receiver) : receiver_(receiver) {}

  // Fetches the body and its MIME type, strips a leading header block and adds the form fields
  // to `fields` (a field replaces an entry of the same name). 0 on success; kEmptyMimeType;
  // kUnparsable when the header cannot be stripped or the body does not parse; any other
  // non-zero status of the receiver unchanged (7: no post data). The receiver's copies are freed
  // in every case; the body's content never reaches the log.
  [[nodiscard]] int receiveAndParsePostData(std::map<std::string, std::string>& fields);

  // Removes everything up to and including the first blank line ("\n\n", CRs between the line
  // feeds allowed). True when that was done or the body holds no CR or LF at all (unchanged);
  // false, body unchanged, when it has line breaks but no blank line.
  [[nodiscard]] static bool stripHeader(std::string& body);

  // HttpUtils::parseQueryString with the same arguments.
  static bool parseQueryString(const std::string& query, std::map<std::string, std::string>& fields, bool decode);

 private:
  PostDataReceiverInterface* receiver_;
};

}  // namespace trelk
