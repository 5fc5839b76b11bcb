#pragma once
// Folder walks and error texts shared by the certificate store and its file caches.
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace trelk {

// True when something (of any kind) is at p; a status that cannot be read counts as nothing.
bool entryExists(const boost::filesystem::path& p);

// The locations joined with ", ", as the log lists them.
std::string joinedLocations(const std::vector<std::string>& locations);

// An error code as its category name, a colon and its number ("system:2").
std::string errorCodeText(const boost::system::error_code& ec);

// Calls visit for each regular file in dir (links followed) whose extension, in any letter case,
// is ".crt". A folder that cannot be opened is visited as empty and gives no error; an error while
// stepping on or reading an entry's status ends the walk and is returned (a dangling link is
// only a missing file and is skipped).
[[nodiscard]] boost::system::error_code forEachCertFile(const std::string& dir,
                                          const std::function<void(const boost::filesystem::path&)>& visit);

}  // namespace trelk
