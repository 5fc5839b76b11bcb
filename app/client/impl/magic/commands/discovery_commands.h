#pragma once
// The start page of the web UI (devices on the LAN, home page, recent hosts) and the small
// commands other pages build on: feature queries answered as images, the error page of an event
// code, skin images and skin templates by name.
#include <set>
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

// "/discover": blocks for the whole LAN search, then renders "discover.tpt" with title, devices
// (sorted), history (the 5 most recent hosts, most recent first) and, when one is known, homepage.
class DiscoverCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/discover";
  static constexpr size_t kHistoryHosts = 5;
  DiscoverCommand();
  bool execute(MagicContext& ctx) override;

 protected:
  DiscoverCommand(const std::string& path, bool hideInHelp);
};

// "/discover_acl": the start page for logged-in users only, with the parameter acl set to kAcl;
// others get the login form, which brings them back here.
class DiscoverWithAclCommand : public DiscoverCommand {
 public:
  static constexpr const char* kPath = "/discover_acl";
  static constexpr const char* kAcl = "acl1";
  DiscoverWithAclCommand();
  bool execute(MagicContext& ctx) override;
};

// "/feature_enabled?feature=F": the skin's logo when F is on, else a failed request with an empty
// body typed image/jpeg, so that a page of another origin can ask by loading it as an image.
// The features are fixed when the command is made (the registry makes it once); read without a
// lock afterwards.
class FeatureEnabledCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/feature_enabled";
  FeatureEnabledCommand();
  bool execute(MagicContext& ctx) override;

  // The logo image ("logo.png" of the skin's images), as "/show_image" sends it; its result.
  static bool imageTrue(MagicContext& ctx);
  // An empty answer typed image/jpeg; always false, so the request fails.
  static bool imageFalse(MagicContext& ctx);

 private:
  std::set<std::string> features_;
};

// "/show_error?event=N&details=D&retryUrl=R": the error page of event N (code -1 when N is no
// 32-bit decimal).
class ShowErrorCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/show_error";
  ShowErrorCommand();
  bool execute(MagicContext& ctx) override;

  // <scheme>://self/show_error?event=<event>&details=<details percent-encoded>, the scheme
  // being that of details when it is a URL, else the configured urlScheme.
  static std::string createUrl(int event, const std::string& details);
};

// "/show_image?name=N": "images/N" of the skin with its mime type; false for a name that could
// leave the skin's images.
class ShowImageCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/show_image";
  ShowImageCommand();
  bool execute(MagicContext& ctx) override;
  // What execute does, for the commands that answer with an image.
  static bool showImage(MagicContext& ctx);
};

// "/show_template?name=N": renders the skin's template N with the request's parameters.
class ShowTemplateMagicCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/show_template";
  ShowTemplateMagicCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace trelk
