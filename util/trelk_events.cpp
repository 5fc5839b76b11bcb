#include "util/trelk_events.h"

#include <cstdio>
#include <sstream>

#include "base/configuration.h"
#include "base/text_helpers.h"
#include "util/http_utils.h"
#include "util/string_utils.h"
#include "util/tsi.h"

namespace trelk {

bool ErrorInfo::showSource_ = true;

const char* Event::name(int code) {
  switch (code) {
#define TRELK_EVENT_NAME(name, code) \
  case code:                         \
    return #name;
    TRELK_EVENT_CODES(TRELK_EVENT_NAME)
#undef TRELK_EVENT_NAME
  }
  thread_local char unknown[32];
  std::snprintf(unknown, sizeof unknown, "UNKNOWN (%i)", code);
  return unknown;
}

int Event::event(int notifyCode, int defaultCode) {
  static const int NOTIFY_BASE = 0x8000;
  static const int TABLE[] = {
      LOCAL_MICRO_CONNECT_FAILED,       UNKNOWN_SERVER,          CANNOT_VERIFY_SERVER_CERTIFICATE,
      CANNOT_VERIFY_CLIENT_CERTIFICATE, ACCESS_DENIED,           PROTOCOL_VERSION_CONFLICT,
      BAD_ID_IN_SERVER_CERTIFICATE,     MICROSERVER_NOT_KNOWN,   ENCRYPTION_MISMATCH,
      MICROSERVER_BUSY,                 UNSPECIFIED_ERROR,       MICROSERVER_REATTACHING,
      SELF_SIGNED_NOT_ALLOWED,          ACCESS_DENIED_BS,
  };
  const int count = static_cast<int>(sizeof TABLE / sizeof TABLE[0]);
  if (notifyCode < NOTIFY_BASE || notifyCode >= NOTIFY_BASE + count) return defaultCode;
  return TABLE[notifyCode - NOTIFY_BASE];
}

const char* Event::exception(int code) {
  switch (code) {
    case 3: return "TP_E_NOT_READY";
    case 4: return "TP_E_NO_ACCESS";
    case 5: return "TP_E_TOO_SMALL";
    case 6: return "TP_E_TOO_LARGE";
    case 7: return "TP_E_INV_QUERY_ID";
    case 8: return "TP_E_RSP_TOO_LARGE";
    case 9: return "TP_E_OUT_OF_RESOURCES";
    case 10: return "TP_E_SYSTEM_ERROR";
    case 11: return "TP_E_NO_QUERY_ID";
    default: return "UNKNOWN";
  }
}

namespace {

enum Status { COMPLETED = 100, RETRANSMISSION = 101, WARNING = 200, ABORT = 201, FAILURE = -1 };

// 0 to 99, tested unsigned so that no negative status counts as progress.
bool isPercent(int status) { return static_cast<unsigned>(status) < 100u; }

}  // namespace

int type(int status, int code) {
  if (isPercent(status)) return 1;
  switch (status) {
    case COMPLETED: return code == 0 ? 0 : 6;
    case RETRANSMISSION: return 2;
    case WARNING: return 3;
    case ABORT: return 4;
    case FAILURE: return 5;
    default: return 6;
  }
}

std::string message(int status, int code, const ErrorInfo& info) {
  std::ostringstream os;
  os << info.tsi;
  if (!info.context.empty()) {
    os << " [";
    for (size_t i = 0; i < info.context.size(); ++i) os << (i ? " " : "") << info.context[i];
    os << "]";
  }
  if (status == RETRANSMISSION) {
    os << " RETRANS, no: " << code;
  } else if (isPercent(status)) {
    os << " Progress: " << status << "%";
  } else {
    switch (status) {
      case COMPLETED: os << " COMPLETED: "; break;
      case WARNING: os << " WARNING: "; break;
      case ABORT: os << " ABORT: "; break;
      case FAILURE: os << " ERROR: "; break;
      default: os << " PROGRESS: '" << status << "': "; break;
    }
    os << Event::name(code);
  }
  if (ErrorInfo::showSource_) os << " (" << nameOnly(info.file ? info.file : "") << ":" << info.line << ")";
  return os.str();
}

namespace {

std::string externalLink(const std::string& url, const std::string& text) {
  return "<a rel=\"external\" href=\"" + url + "\">" + text + "</a>";
}

// The web UI's account pages; the values travel percent-encoded, so each stays one parameter.
std::string webUiLink(const std::string& pathAndQuery) {
  return htmlEscape(Configuration::instance->urlScheme(false)) + "://self/" + pathAndQuery;
}

std::string resetLink(const std::string& email) { return webUiLink("reset?email=" + HttpUtils::urlencode(email)); }

std::string signupLink(const std::string& email, const std::string& detail) {
  return webUiLink("install/signup?email=" + HttpUtils::urlencode(email) + "&url=" + HttpUtils::urlencode(detail));
}

}  // namespace

bool detailedMessage(int code, std::string& title, std::string& body, const std::string& email,
                     const std::string& contact, const std::string& detail) {
  const std::string d = htmlEscape(detail);
  const std::string& c = contact;
  std::string t;
  std::string b;
  switch (code) {
    case Event::OK:
    case Event::INTERNAL_ERROR:
      t = "Internal Error";
      b = "An internal error occurred in the client software";
      if (!detail.empty()) b += ": " + d;
      b += ". See the log file for more information and please contact support";
      break;
    case Event::IN_PROGRESS:
      t = "Connection aborted";
      b = "Connection request was aborted (OPERATION_IN_PROGRESS)";
      break;
    case Event::USER_ABORT:
      t = "Request was aborted";
      b = "Request was explicitly aborted before response was retrieved.";
      break;
    case Event::RESOLVER_ERROR:
    case Event::UNKNOWN_SERVER:
    case Event::MICROSERVER_NOT_KNOWN:
      t = "Device Unavailable";
      b = "The requested device is currently not online. Make sure the device is turned on and is connected to the "
          "network.";
      break;
    case Event::STUN_ERROR:
    case Event::UDT_SOCKET_CREATION_ERROR:
    case Event::UDT_CONNECTION_ERROR:
      t = "Connection error";
      b = "There was a network problem when trying to connect to remote host (CONNECTION_ERROR). This is probably "
          "related to your firewall configuration - please report this to " +
          c + " to help us improve your experience. Thanks!";
      break;
    case Event::ACCESS_DENIED:
      t = "Access denied";
      b = "The remote computer has not granted access to you with the email address, you currently use. Please "
          "contact the device owner to be granted access to the device.";
      break;
    case Event::CANNOT_VERIFY_CLIENT_CERTIFICATE:
      t = "Remote peer rejected certificate";
      b = "The remote device could not verify the validity of your certificate and you have hence been denied "
          "access. You may try to create a new certificate, contact the device owner and/or contact " +
          c + " to remedy this issue.";
      break;
    case Event::CANNOT_VERIFY_SERVER_CERTIFICATE:
      t = "Server certificate invalid";
      b = "The validity of the device's certificate could not be verified. The device owner should probably install "
          "a new certificate. Also, you can contact " +
          c + " for further assistance.";
      break;
    case Event::CONNECTION_PROBLEM:
      t = "Connection problem";
      b = "Could not connect to target server. Please check the following: Do you have a valid network connection? "
          "Does the target server have a valid network connection? If the problem persists, please contact " +
          c;
      break;
    case Event::ATTACH_LOST:
      t = "Device Connection Lost";
      b = "The device lost connection to its base station - please check your network connection.";
      break;
    case Event::MICROSERVER_BUSY:
      t = "Too many connections to micro server";
      b = "The micro server could not handle the request as there are currently too many concurrent connections "
          "open to it from different clients.";
      break;
    case Event::MICROSERVER_ADDR_MISMATCH:
      t = "Micro Server Address Mismatch";
      b = "A micro server was found on the local network through a broadcast request, but it answered with an IP "
          "address that is not reachable from this workstation. The offending micro server address was " +
          d + ".";
      break;
    case Event::NO_RSP_FROM_CONTROLLER:
      t = "Not a Valid Host";
      b = "The hostname specified in the URL ('" + d +
          "') does not denote a valid ressource (or the basestation associated with the host is not reachable). Are "
          "you sure you did not enter a ressource that should be retrieved using http (e.g., "
          "<tt>http://www.wikipedia.org</tt>)?";
      break;
    case Event::MICROSERVER_REATTACHING:
      t = "Device Reboot";
      b = "The requested device is currently re-establishing it's connection. Please wait 10 seconds and then try "
          "again.";
      break;
    case Event::CONNECT_TIMEOUT:
    case Event::TIME_OUT:
      t = "Operation Timed Out";
      b = "The operation did not complete within the configured time limit";
      break;
    case Event::SELF_SIGNED_NOT_ALLOWED:
      t = "Self-signed Certs Not Allowed";
      b = "This server does not allow self-signed certificates - either install signed cert or change server "
          "configuration";
      break;
    case Event::ACCESS_DENIED_BS:
      t = "Access denied basestation";
      b = "The basestation did not grant you access.";
      break;
    case 1000029:
      t = "Invalid key id";
      b = "The specified key id is not valid towards the target device";
      break;
    case 1000032:
      t = "PSK not supported by device";
      b = "The target device does not support PSK connect for secure local communication";
      break;
    case 1000033:
      t = "Connection Aborted";
      b = "The connection was aborted";
      break;
    case 1000034:
      t = "Bad Key";
      b = "The provided psk key does not match the one on the device";
      break;
    case Event::CERT_ID_NOT_FOUND:
    case Event::CERT_FILE_NOT_FOUND:
    case Event::CERT_INVALID_PSW:
    case Event::PORTAL_LOGIN_FAILURE:
      t = "Login Failed";
      b = "You could not be logged on to the network. Please verify that you specified an email address and password "
          "that matches your profile on the central server<p>" +
          externalLink(resetLink(email), "Forgot your password") +
          "? Or maybe you haven't created an account yet? " + externalLink(signupLink(email, detail), "Create account") +
          " - it's free!</p>";
      break;
    case Event::CERT_FILE_INVALID:
    case Event::CERT_KEY_FILE_MISSING:
      t = "Profile Error";
      b = "You could not be logged on to the network due to problems related to accessing your identity information "
          "on this machine. Please go to " +
          c + " for assistance with creating a new certificate.</p>";
      break;
    case Event::HTTP_SERVER_UNAVAILABLE:
      t = "Service unavailable";
      b = "Connected to device but no service available on device. Please make sure the correct software is running "
          "on the target device and it is possible to reach the forward destination (for instance, check that the "
          "Apache HTTP server running on the remote host)";
      break;
    case Event::MISSING_PARAMETERS:
      t = "Parameter Missing";
      b = "The parameter '" + d + "' was not specified in input.";
      break;
    case Event::PASSWORD_TOO_SHORT:
      t = "Password Too Short";
      b = "The specified password was too short - you need to supply at least " + d + " characters.";
      break;
    case Event::DATA_DIR_ACCESS_ERROR:
      t = "Could not Access Data Directory";
      b = "Could not get access to the data directory";
      if (!detail.empty()) b += " '" + d + "'";
      b += ". Please check that the parent directory exists and that you have write permissions to this directory. "
           "Contact " +
           c + " if everything looks ok and the problem persists.";
      break;
    case Event::CERT_CREATION_ERROR:
      t = "Could not Create Certificate";
      b = "An error occurred when creating your certificate request. Please contact " + c + ".";
      break;
    case Event::CERT_SIGNING_ERROR:
      t = "Error Signing Certificate";
      b = "An error occurred when contacting the registration server to sign your certificate. " + d +
          "<p>Try again by clicking the link below - if the problem persists, contact " + c + ".";
      break;
    case Event::CERT_SAVING_ERROR:
      t = "Error Saving Certificate";
      b = "An error occurred when saving your signed certificate. If the problem persists, please contact " + c + ".";
      break;
    case Event::PROXY_COULD_NOT_START:
      t = "Client error";
      b = "The client could not start its proxy server. Please contact " + c + ".";
      break;
    case Event::POST_DATA_RETRIEVAL_FAILED:
    case Event::POST_DATA_SUBMISSION_FAILED:
      t = "Client error";
      b = "An error occurred in the client software when trying to handle a post request. Please contact " + c + ".";
      break;
    case Event::INVALID_PORT_NUMBER:
      t = "Invalid port number";
      b = "Invalid tunnel TCP port number specified";
      break;
    case Event::TUNNEL_COULD_NOT_START:
      t = "Tunnel creation error";
      b = "The tunnel could not be started, please see log file for details.";
      break;
    case Event::PORT_ALREADY_IN_USE:
      t = "Port already in use";
      b = "The specified port is already in use, please choose another one.";
      break;
    case Event::TUNNEL_DESTRUCTION_ERROR:
      t = "Tunnel destruction error";
      b = "The tunnel could not be stopped, please see log file for details.";
      break;
    case Event::DEVICE_REGISTRATION_FAILED:
      t = "Device Registration Failed";
      b = "An error occurred when registering device";
      break;
    case Event::COULD_NOT_UNLOCK_DEVICE_KEY:
      t = "Could not open device private key";
      b = "Invalid password specified, key file corrupt.";
      break;
    case Event::QUERY_MODEL_PARSE_ERROR:
      t = "Query Model Parse Error";
      b = "Could not parse the query model file, utrelk_queries.xml. " + d;
      break;
    case Event::QUERY_MODEL_NO_SUCH_REQUEST:
      t = "No Such Request";
      b = "No definition was found for request '" + d +
          "'. Please check the specified URL and/or contact your administrator to have an appropriate model file "
          "installed.";
      break;
    case Event::QUERY_MODEL_NO_SUCH_PARAMETER:
      t = "No Such Parameter";
      b = "Parameter '" + d + "' not valid for this request";
      break;
    case Event::QUERY_MODEL_PARAMETER_PARSE_ERROR:
      t = "Parameter parse error";
      b = d;
      break;
    case Event::QUERY_MODEL_MISSING_PARAMETER:
      t = "Parameter missing";
      b = d;
      break;
    case Event::GUIREP_DOWNLOAD_FAIL:
      t = "HTML Device Driver Download Failed";
      b = "Could not retrieve HTML Device Driver " + d + ", please see log file for details";
      break;
    case Event::QUERY_SEND_FAILURE:
      t = "Error sending query";
      b = "An error occurred when sending a query to the device, please see log file for details.";
      break;
    case Event::QUERY_RESPONSE_RECV_FAILURE:
      t = "Error receiving response";
      b = "An error occurred when receiving response from the device, please see log file for details.";
      break;
    case Event::QUERY_RESPONSE_DECODE_FAILURE:
      t = "Error decoding response";
      b = "Could not decode response received from the device";
      break;
    case Event::NO_ACTIVE_REQUEST:
      t = "No Active Request";
      b = d + " failed as no appropriate request is currently active.";
      break;
    case Event::UNEXPECTED_RESPONSE_SIZE:
      t = "Received an unexpected number of bytes from device";
      b = "Received " + d + " bytes from device, this does not match the response model definition.";
      break;
    case Event::GUIREP_INSTALL_FAILED:
      t = "HTML Device Driver Installation Failed";
      b = d;
      break;
    case Event::GUIREP_BAD_STRUCTURE:
      t = "Invalid HTML Device Driver Structure";
      b = d;
      break;
    case Event::FILE_NOT_FOUND:
      t = "File Not Found";
      b = "The requested file could not be found. URL of requested file was " + d;
      break;
    case Event::INSTALLATION_FILE_MISSING:
      t = "Application File Missing";
      b = "A file is missing from the installation directory, please re-install the software. See log file for "
          "details and contact support if the problem persists.";
      break;
    case Event::INVALID_URL:
      t = "Invalid URL";
      b = "Could not parse the URL '<tt>" + d + "</tt>'.";
      break;
    case Event::OTHER_TASK_ACTIVE:
      t = "Another Request Already Active";
      b = "The request could not be completed as another request is already active. You may " +
          externalLink(d, "check status on (and abort)") + " that request.";
      break;
    case Event::UNSUPPORTED_OBJECT_TYPE:
      t = "Unsupported object type";
      b = d;
      break;
    case Event::TCP_SOCKET_PROBLEM:
      t = "An error occurred when preparing TCP socket";
      b = "Please make sure you are not trying to listen on a port already in use - check the log file for details.";
      break;
    case Event::ROOT_CERT_MISSING:
      t = "Could not find root certificate";
      b = "Please make sure your root certificate is installed correctly - download the plugin installation bundle "
          "and try again or check the log file for details.";
      break;
    case Event::CONNECTION_RESET_BY_PEER:
      t = "Connection reset by peer";
      b = "The remote end has closed the connection. Please try again and/or check the log file for details.";
      break;
    case Event::NO_NETWORK:
      t = "No network detected";
      b = "It appears as if the network connection has been lost. Please re-establish network connection and try "
          "again.";
      break;
    case Event::NO_INTERNET_ACCESS:
      t = "No Internet Access";
      b = "Our servers could not be reached - it is likely your firewall (for instance, in your WiFi router) that "
          "blocks access. Please check your Internet connection and/or check your firewall settings (either yourself "
          "or your IT administrator): Your firewall must allow <em>outgoing</em> Internet access to ports " +
          std::to_string(Configuration::instance->controllerPort(false)) + " (UDP) " + " and " +
          std::to_string(Configuration::instance->gatewayPort(false)) +
          " (TCP). Or your administrator must have enabled HTTP tunnelling (you then just need TCP port 80 open for "
          "outbound access).";
      break;
    case Event::LOCAL_MICRO_CONNECT_FAILED:
      t = "Error Communicating with Local Micro Device";
      b = "An error occurred when communicating with the local micro device - please verify that the device is "
          "turned on and is available on the same network as this client";
      break;
    case Event::INVALID_EMAIL_ADDRESS:
      t = "Invalid email address";
      b = "The email address you specified is not valid, please specify another one.";
      break;
    case Event::EMAIL_ADDRESS_IN_USE:
      t = "Email address in use";
      b = "The email address you specified is already in use. If you have previously registered using this address, "
          "you may " +
          externalLink(resetLink(email), "reset your password") + ".";
      break;
    case Event::DEVICE_ERR_UNKNOWN_QUERY_ID:
      t = "Error Invoking Remote Operation";
      b = "The device did not recognize the specified query. Please contact your administrator or support: The query "
          "model and device implementation are not compatible, a wrong HTML device driver is used or a wrong "
          "hostname was used on the device, triggering download of a wrong HTML device driver";
      break;
    case Event::DATA_TRANSMISSION_PROBLEM:
      t = "Data exchange problem";
      b = "An error occurred when exchanging data with the remote device, please try again later.";
      break;
    case Event::SESSION_KEY_MISSING:
      t = "Session key missing";
      b = "The session key is not present, and the security configuration for the html device driver requires a "
          "valid session key";
      break;
    case Event::SESSION_KEY_INVALID:
      t = "Session key invalid";
      b = "The session key given in the request is not valid";
      break;
    case Event::QUERY_JSON_PARSE_ERROR:
      t = "Could not parse the json query";
      b = "The 'json' argument given in the query could not be parsed as valid JSON. The parsers error message is '" +
          d + "'";
      break;
    case Event::EMPTY_PARAMETER:
      t = "Parameter Empty";
      b = "No value specified for the parameter '" + d + "'.";
      break;
    case Event::UTRELK_APPLICATION_EXCEPTION:
      t = "Error in device application";
      b = "Communication with the device succeeded, but the application on the device returned error code " + d;
      break;
    case Event::QUERY_MODEL_MISSING:
      t = "Could not find query model";
      b = "The file utrelk_queries.xml is missing or unreadable.";
      break;
    case Event::RPC_INTERFACE_NOT_SET:
      t = "RPC interface not set for host";
      b = "No RPC interface was set for host prior to attempting request.";
      break;
    case Event::MISSING_PREPARE:
      t = "Prepare not invoked";
      b = "A prepare function was expected but not invoked";
      break;
    default:
      t = "Unspecified error";
      b = std::string("An unspecified error occurred in the client software: ") + Event::name(code);
      if (!detail.empty()) b += " (" + d + ")";
      b += ". Please contact " + c + ".";
      break;
  }
  title = t + " (" + std::to_string(code) + ")";
  body = b;
  return true;
}

}  // namespace trelk
