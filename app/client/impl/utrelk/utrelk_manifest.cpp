#include "app/client/impl/utrelk/utrelk_manifest.h"

#include <fstream>

#include <json/reader.h>
#include <boost/filesystem.hpp>

#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "util/trelk_events.h"

namespace trelk {

namespace {

bool fail(int& error, std::string& message, const std::string& text) {
  error = Event::MANIFEST_PARSE_ERROR;
  message = text;
  return false;
}

}  // namespace

bool UTrelkManifest::readFromFile(const std::string& path, int& error, std::string& message) {
  std::ifstream in(path, std::ios::binary);
  Json::Value root;
  std::string errors;
  Json::CharReaderBuilder builder;
  if (!in || !Json::parseFromStream(builder, in, &root, &errors)) {
    // An unopenable file leaves the reader nothing to say.
    return fail(error, message, errors.empty() ? "Could not read " + path : errors);
  }
  if (!root.isObject()) return fail(error, message, "manifest is not a JSON object");

  // Looked up on a constant value, so an absent member reads as null and is not added.
  const Json::Value& document = root;
  const Json::Value& version = document["manifest_version"];
  if (version.isNull()) return fail(error, message, "missing manifest_version");
  if (!version.isIntegral()) return fail(error, message, "manifest_version is not an integral");
  if (!version.isInt()) return fail(error, message, "manifest_version out of range");
  manifest_version = version.asInt();

  const Json::Value& sessionKey = document["require_session_key"];
  if (!sessionKey.isNull()) {
    if (!sessionKey.isBool())
      return fail(error, message, "require session key must be a boolean value");
    require_session_key = sessionKey.asBool();
  }
  return true;
}

bool UTrelkManifestHelper::readManifest(const std::string& deviceUrl, UTrelkManifestPtr& manifest,
                                        int& error, std::string& message) {
  manifest = std::make_shared<UTrelkManifest>();
  std::string dataDir;
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(
          dataDir, Configuration::instance->dataDir(false))) {
    error = Event::DATA_DIR_ACCESS_ERROR;
    return false;
  }
  std::string file;
  if (!HtmlDeviceDriverDescriptor::createForUrl(deviceUrl, "")
           ->getManifestFileName(dataDir, file, error)) {
    return false;
  }
  boost::system::error_code ec;
  if (!boost::filesystem::exists(file, ec)) return true;
  return manifest->readFromFile(file, error, message);
}

}  // namespace trelk
