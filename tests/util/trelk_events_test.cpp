#include "util/trelk_events.h"

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "support/configuration_access.h"
#include "util/tsi.h"

namespace {

using trelk::Event;

const std::pair<int, const char*> NAMES[] = {
      {0, "OK"}, {7000, "IN_PROGRESS"}, {7001, "STUN_WARNING"}, {7002, "UDT_SOCKET_CREATION_WARNING"},
      {7003, "USER_ABORT"}, {1000000, "UNSPECIFIED_ERROR"}, {1000001, "PROGRAM_VERSION_CONFLICT"},
      {1000002, "PROTOCOL_VERSION_CONFLICT"}, {1000003, "UDP_SOCKET_CREATION_ERROR"}, {1000004, "RESOLVER_ERROR"},
      {1000005, "STUN_ERROR"}, {1000006, "UDT_SOCKET_CREATION_ERROR"}, {1000007, "UDT_CONNECTION_ERROR"},
      {1000008, "FALLBACK_CONNECTION_ERROR"}, {1000009, "CONNECTION_ERROR"}, {1000010, "UNKNOWN_SERVER"},
      {1000011, "ACCESS_DENIED"}, {1000012, "CANNOT_VERIFY_CLIENT_CERTIFICATE"},
      {1000013, "BAD_ID_IN_SERVER_CERTIFICATE"}, {1000014, "CANNOT_VERIFY_SERVER_CERTIFICATE"},
      {1000015, "MICROSERVER_NOT_KNOWN"}, {1000016, "CONNECTION_PROBLEM"}, {1000017, "ATTACH_LOST"},
      {1000018, "RESSOURCE_PROBLEM"}, {1000019, "SYSTEM_ERROR"}, {1000020, "ENCRYPTION_MISMATCH"},
      {1000021, "MICROSERVER_BUSY"}, {1000022, "MICROSERVER_ADDR_MISMATCH"}, {1000023, "NO_RSP_FROM_CONTROLLER"},
      {1000024, "MICROSERVER_REATTACHING"}, {1000025, "NO_RSP_FROM_SERVERPEER"}, {1000026, "CONNECT_TIMEOUT"},
      {1000027, "SELF_SIGNED_NOT_ALLOWED"}, {1000028, "ACCESS_DENIED_BS"}, {1000100, "CERT_ID_NOT_FOUND"},
      {1000101, "CERT_FILE_NOT_FOUND"}, {1000102, "CERT_FILE_INVALID"}, {1000103, "CERT_INVALID_PSW"},
      {1000104, "CERT_KEY_FILE_MISSING"}, {2000000, "UNSPECIFIED_APL_ERROR"}, {2000001, "HTTP_SERVER_UNAVAILABLE"},
      {2000002, "MISSING_PARAMETERS"}, {2000003, "PASSWORD_TOO_SHORT"}, {2000004, "DATA_DIR_ACCESS_ERROR"},
      {2000005, "CERT_CREATION_ERROR"}, {2000006, "CERT_SIGNING_ERROR"}, {2000007, "CERT_SAVING_ERROR"},
      {2000008, "HTML_TEMPLATE_RENDERING_ERROR"}, {2000009, "PORTAL_LOGIN_FAILURE"},
      {2000010, "PROXY_COULD_NOT_START"}, {2000011, "NETWORK_PROBED"}, {2000012, "POST_DATA_RETRIEVAL_FAILED"},
      {2000013, "POST_DATA_SUBMISSION_FAILED"}, {2000014, "NOT_LOGGED_IN"}, {2000015, "TIME_OUT"},
      {2000016, "INVALID_PORT_NUMBER"}, {2000017, "TUNNEL_COULD_NOT_START"}, {2000018, "PORT_ALREADY_IN_USE"},
      {2000019, "TUNNEL_DESTRUCTION_ERROR"}, {2000020, "DEVICE_REGISTRATION_FAILED"},
      {2000021, "COULD_NOT_UNLOCK_DEVICE_KEY"}, {2000022, "COULD_NOT_STOP_CLIENT"},
      {2000023, "QUERY_MODEL_PARSE_ERROR"}, {2000024, "INITIALIZATION_ERROR"}, {2000025, "INTERNAL_ERROR"},
      {2000026, "QUERY_MODEL_INVALID_ID"}, {2000027, "QUERY_MODEL_NO_SUCH_REQUEST"},
      {2000028, "QUERY_MODEL_NO_SUCH_PARAMETER"}, {2000029, "QUERY_MODEL_PARAMETER_PARSE_ERROR"},
      {2000030, "QUERY_MODEL_MISSING_PARAMETER"}, {2000031, "GUIREP_DOWNLOAD_FAIL"},
      {2000032, "QUERY_SEND_FAILURE"}, {2000033, "QUERY_RESPONSE_RECV_FAILURE"},
      {2000034, "QUERY_RESPONSE_DECODE_FAILURE"}, {2000035, "NO_ACTIVE_REQUEST"},
      {2000036, "UNEXPECTED_RESPONSE_SIZE"}, {2000037, "GUIREP_INSTALL_FAILED"}, {2000038, "GUIREP_BAD_STRUCTURE"},
      {2000039, "FILE_NOT_FOUND"}, {2000040, "INSTALLATION_FILE_MISSING"},
      {2000041, "PORTAL_AND_KEY_PASSWORD_MISMATCH"}, {2000042, "INVALID_URL"}, {2000043, "OTHER_TASK_ACTIVE"},
      {2000044, "UNSUPPORTED_OBJECT_TYPE"}, {2000045, "TCP_SOCKET_PROBLEM"}, {2000046, "ROOT_CERT_MISSING"},
      {2000047, "CONNECTION_RESET_BY_PEER"}, {2000048, "NO_NETWORK"}, {2000049, "NO_INTERNET_ACCESS"},
      {2000050, "LOCAL_MICRO_CONNECT_FAILED"}, {2000051, "INVALID_EMAIL_ADDRESS"},
      {2000052, "EMAIL_ADDRESS_IN_USE"}, {2000053, "DEVICE_ERR_UNKNOWN_QUERY_ID"}, {2000054, "BUFFER_TOO_SMALL"},
      {2000055, "INVALID_BUFFER"}, {2000056, "INVALID_ENDPOINT"}, {2000057, "NO_DATA_AVAILABLE"},
      {2000058, "DATA_TRANSMISSION_PROBLEM"}, {2000059, "SESSION_KEY_MISSING"}, {2000060, "SESSION_KEY_INVALID"},
      {2000061, "MANIFEST_PARSE_ERROR"}, {2000062, "GENERIC_LOGIN_FAIL"}, {2000063, "QUERY_JSON_PARSE_ERROR"},
      {2000064, "EMPTY_PARAMETER"}, {2000065, "UTRELK_APPLICATION_EXCEPTION"}, {2000066, "QUERY_MODEL_MISSING"},
      {2000067, "RPC_INTERFACE_NOT_SET"}, {2000068, "MISSING_PREPARE"}, {3000000, "CONFIGURATION_ERROR"},
};

TEST(EventNames, EveryNamedCode) {
  ASSERT_EQ(sizeof NAMES / sizeof NAMES[0], 109u);
  for (const auto& entry : NAMES) EXPECT_STREQ(Event::name(entry.first), entry.second) << entry.first;
  EXPECT_EQ(Event::CONFIGURATION_ERROR, 3000000);
  EXPECT_EQ(Event::QUERY_JSON_PARSE_ERROR, 2000063);
}

TEST(EventNames, CodesWithoutNameAreUnknown) {
  std::set<int> named;
  for (const auto& entry : NAMES) named.insert(entry.first);
  for (int code : {-5, 1, 6999, 7004, 1000029, 1000034, 1000050, 1000099, 1000105, 2000069, 2999999, 3000001,
                   INT32_MIN}) {
    ASSERT_EQ(named.count(code), 0u);
    EXPECT_EQ(std::string(Event::name(code)), "UNKNOWN (" + std::to_string(code) + ")");
  }
  // The unknown text belongs to the calling thread until its next call.
  const char* first = Event::name(-1);
  EXPECT_STREQ(first, "UNKNOWN (-1)");
  Event::name(-22);
  EXPECT_STREQ(Event::name(3000000), "CONFIGURATION_ERROR");
}

TEST(EventMapping, NotificationCodes) {
  const std::pair<int, int> table[] = {
      {0x8000, 2000050}, {0x8001, 1000010}, {0x8002, 1000014}, {0x8003, 1000012}, {0x8004, 1000011},
      {0x8005, 1000002}, {0x8006, 1000013}, {0x8007, 1000015}, {0x8008, 1000020}, {0x8009, 1000021},
      {0x800A, 1000000}, {0x800B, 1000024}, {0x800C, 1000027}, {0x800D, 1000028},
  };
  for (const auto& row : table) EXPECT_EQ(Event::event(row.first, 42), row.second) << row.first;
  EXPECT_EQ(Event::event(0x800E, 42), 42);
  EXPECT_EQ(Event::event(0x7FFF, 42), 42);
  EXPECT_EQ(Event::event(0, 7), 7);
  EXPECT_EQ(Event::event(-0x8000, 7), 7);
}

TEST(EventMapping, DeviceExceptions) {
  const char* names[] = {"TP_E_NOT_READY",    "TP_E_NO_ACCESS",     "TP_E_TOO_SMALL",
                         "TP_E_TOO_LARGE",    "TP_E_INV_QUERY_ID",  "TP_E_RSP_TOO_LARGE",
                         "TP_E_OUT_OF_RESOURCES", "TP_E_SYSTEM_ERROR", "TP_E_NO_QUERY_ID"};
  for (int code = 3; code <= 11; ++code) EXPECT_STREQ(Event::exception(code), names[code - 3]);
  for (int code : {-1, 0, 1, 2, 12, 1000}) EXPECT_STREQ(Event::exception(code), "UNKNOWN");
}

TEST(EventStatus, Kinds) {
  const struct {
    int status, code, kind;
  } cases[] = {{0, 5, 1},   {99, 0, 1},   {100, 0, 0}, {100, 7, 6}, {101, 3, 2}, {200, 0, 3},
               {201, 0, 4}, {-1, 0, 5},   {-2, 0, 6},  {150, 0, 6}, {INT32_MIN, 0, 6}};
  for (const auto& c : cases) EXPECT_EQ(trelk::type(c.status, c.code), c.kind) << c.status << "/" << c.code;
}

TEST(EventStatus, Lines) {
  trelk::TSI tsi;
  tsi.cp = 1;
  tsi.sp = 2;
  tsi.co = 3;
  trelk::ErrorInfo bare(tsi, {}, "a/b\\c/request.cpp", 17);
  trelk::ErrorInfo placed(tsi, {"a", "b"}, "task.cpp", 9);
  EXPECT_EQ(trelk::message(101, 3, bare), "(1.2.3) RETRANS, no: 3 (request.cpp:17)");
  EXPECT_EQ(trelk::message(55, 1000009, bare), "(1.2.3) Progress: 55% (request.cpp:17)");
  EXPECT_EQ(trelk::message(150, 0, placed), "(1.2.3) [a b] PROGRESS: '150': OK (task.cpp:9)");
  EXPECT_EQ(trelk::message(100, 0, placed), "(1.2.3) [a b] COMPLETED: OK (task.cpp:9)");
  EXPECT_EQ(trelk::message(200, 7001, bare), "(1.2.3) WARNING: STUN_WARNING (request.cpp:17)");
  EXPECT_EQ(trelk::message(201, 7003, bare), "(1.2.3) ABORT: USER_ABORT (request.cpp:17)");
  EXPECT_EQ(trelk::message(-1, 5, bare), "(1.2.3) ERROR: UNKNOWN (5) (request.cpp:17)");
  EXPECT_EQ(trelk::message(-7, 0, bare), "(1.2.3) PROGRESS: '-7': OK (request.cpp:17)");
  trelk::ErrorInfo::showSource_ = false;
  EXPECT_EQ(trelk::message(-1, 2000032, placed), "(1.2.3) [a b] ERROR: QUERY_SEND_FAILURE");
  trelk::ErrorInfo::showSource_ = true;
}

class DetailedMessage : public ::testing::Test {
 protected:
  std::string title, body;
  trelk::test::ScopedConfigurationLocated located_;
};

TEST_F(DetailedMessage, TitlesOfEveryRow) {
  const std::pair<int, const char*> titles[] = {
      {0, "Internal Error"},
      {2000025, "Internal Error"},
      {7000, "Connection aborted"},
      {7003, "Request was aborted"},
      {1000004, "Device Unavailable"},
      {1000010, "Device Unavailable"},
      {1000015, "Device Unavailable"},
      {1000005, "Connection error"},
      {1000006, "Connection error"},
      {1000007, "Connection error"},
      {1000011, "Access denied"},
      {1000012, "Remote peer rejected certificate"},
      {1000014, "Server certificate invalid"},
      {1000016, "Connection problem"},
      {1000017, "Device Connection Lost"},
      {1000021, "Too many connections to micro server"},
      {1000022, "Micro Server Address Mismatch"},
      {1000023, "Not a Valid Host"},
      {1000024, "Device Reboot"},
      {1000026, "Operation Timed Out"},
      {2000015, "Operation Timed Out"},
      {1000027, "Self-signed Certs Not Allowed"},
      {1000028, "Access denied basestation"},
      {1000029, "Invalid key id"},
      {1000032, "PSK not supported by device"},
      {1000033, "Connection Aborted"},
      {1000034, "Bad Key"},
      {1000100, "Login Failed"},
      {1000101, "Login Failed"},
      {1000103, "Login Failed"},
      {2000009, "Login Failed"},
      {1000102, "Profile Error"},
      {1000104, "Profile Error"},
      {2000001, "Service unavailable"},
      {2000002, "Parameter Missing"},
      {2000003, "Password Too Short"},
      {2000004, "Could not Access Data Directory"},
      {2000005, "Could not Create Certificate"},
      {2000006, "Error Signing Certificate"},
      {2000007, "Error Saving Certificate"},
      {2000010, "Client error"},
      {2000012, "Client error"},
      {2000013, "Client error"},
      {2000016, "Invalid port number"},
      {2000017, "Tunnel creation error"},
      {2000018, "Port already in use"},
      {2000019, "Tunnel destruction error"},
      {2000020, "Device Registration Failed"},
      {2000021, "Could not open device private key"},
      {2000023, "Query Model Parse Error"},
      {2000027, "No Such Request"},
      {2000028, "No Such Parameter"},
      {2000029, "Parameter parse error"},
      {2000030, "Parameter missing"},
      {2000031, "HTML Device Driver Download Failed"},
      {2000032, "Error sending query"},
      {2000033, "Error receiving response"},
      {2000034, "Error decoding response"},
      {2000035, "No Active Request"},
      {2000036, "Received an unexpected number of bytes from device"},
      {2000037, "HTML Device Driver Installation Failed"},
      {2000038, "Invalid HTML Device Driver Structure"},
      {2000039, "File Not Found"},
      {2000040, "Application File Missing"},
      {2000042, "Invalid URL"},
      {2000043, "Another Request Already Active"},
      {2000044, "Unsupported object type"},
      {2000045, "An error occurred when preparing TCP socket"},
      {2000046, "Could not find root certificate"},
      {2000047, "Connection reset by peer"},
      {2000048, "No network detected"},
      {2000049, "No Internet Access"},
      {2000050, "Error Communicating with Local Micro Device"},
      {2000051, "Invalid email address"},
      {2000052, "Email address in use"},
      {2000053, "Error Invoking Remote Operation"},
      {2000058, "Data exchange problem"},
      {2000059, "Session key missing"},
      {2000060, "Session key invalid"},
      {2000063, "Could not parse the json query"},
      {2000064, "Parameter Empty"},
      {2000065, "Error in device application"},
      {2000066, "Could not find query model"},
      {2000067, "RPC interface not set for host"},
      {2000068, "Prepare not invoked"},
  };
  std::set<std::string> bodies;
  for (const auto& row : titles) {
    EXPECT_TRUE(trelk::detailedMessage(row.first, title, body, "u@example.net", "C", "D"));
    EXPECT_EQ(title, std::string(row.second) + " (" + std::to_string(row.first) + ")");
    EXPECT_FALSE(body.empty()) << row.first;
    EXPECT_EQ(body.find("Unspecified"), std::string::npos) << row.first;
  }
  for (int code : {7001, 7002, 1000000, 1000003, 1000008, 1000009, 1000013, 1000018, 1000020, 1000025, 1000030,
                   1000031, 1000035, 1000099, 2000000, 2000008, 2000011, 2000014, 2000022, 2000024, 2000026,
                   2000041, 2000054, 2000057, 2000061, 2000062, 3000000, -3}) {
    title = body = "stale";
    EXPECT_TRUE(trelk::detailedMessage(code, title, body, "", "C", ""));
    EXPECT_EQ(title, "Unspecified error (" + std::to_string(code) + ")");
    EXPECT_EQ(body, std::string("An unspecified error occurred in the client software: ") + Event::name(code) +
                        ". Please contact C.");
  }
}

TEST_F(DetailedMessage, SelectedTextsExactly) {
  const std::string contact = "<a href=\"trelk://self/prompt_submit_report?error_code=1\">Support</a>";
  trelk::detailedMessage(0, title, body, "", contact, "");
  EXPECT_EQ(title, "Internal Error (0)");
  EXPECT_EQ(body,
            "An internal error occurred in the client software. See the log file for more information and please "
            "contact support");

  trelk::detailedMessage(1000009, title, body, "", contact, "socket closed");
  EXPECT_EQ(body, "An unspecified error occurred in the client software: CONNECTION_ERROR (socket closed). Please "
                  "contact " + contact + ".");

  trelk::detailedMessage(1000029, title, body, "", contact, "");
  EXPECT_EQ(title, "Invalid key id (1000029)");

  trelk::detailedMessage(2000014, title, body, "", contact, "");
  EXPECT_EQ(title, "Unspecified error (2000014)");

  trelk::detailedMessage(1000022, title, body, "", contact, "192.168.1.20:5570");
  EXPECT_EQ(body,
            "A micro server was found on the local network through a broadcast request, but it answered with an IP "
            "address that is not reachable from this workstation. The offending micro server address was "
            "192.168.1.20:5570.");

  trelk::detailedMessage(2000004, title, body, "", contact, "/home/u/.trelk");
  EXPECT_EQ(body, "Could not get access to the data directory '/home/u/.trelk'. Please check that the parent "
                  "directory exists and that you have write permissions to this directory. Contact " +
                      contact + " if everything looks ok and the problem persists.");

  trelk::detailedMessage(2000049, title, body, "", contact, "");
  EXPECT_EQ(body,
            "Our servers could not be reached - it is likely your firewall (for instance, in your WiFi router) that "
            "blocks access. Please check your Internet connection and/or check your firewall settings (either "
            "yourself or your IT administrator): Your firewall must allow <em>outgoing</em> Internet access to ports "
            "5566 (UDP)  and 5568 (TCP). Or your administrator must have enabled HTTP tunnelling (you then just need "
            "TCP port 80 open for outbound access).");

  trelk::detailedMessage(2000063, title, body, "", contact, "Missing '}'");
  EXPECT_EQ(body, "The 'json' argument given in the query could not be parsed as valid JSON. The parsers error "
                  "message is 'Missing &#39;}&#39;'");
}

TEST_F(DetailedMessage, AccountLinksCarryEncodedValues) {
  trelk::detailedMessage(1000101, title, body, "jo@example.net", "C", "trelk://self/x");
  EXPECT_EQ(title, "Login Failed (1000101)");
  EXPECT_EQ(body,
            "You could not be logged on to the network. Please verify that you specified an email address and "
            "password that matches your profile on the central server<p><a rel=\"external\" "
            "href=\"trelk://self/reset?email=jo%40example.net\">Forgot your password</a>? Or maybe you haven't "
            "created an account yet? <a rel=\"external\" "
            "href=\"trelk://self/install/signup?email=jo%40example.net&url=trelk%3A%2F%2Fself%2Fx\">Create "
            "account</a> - it's free!</p>");

  // Characters that would end the attribute or add parameters stay inside their value.
  trelk::detailedMessage(2000052, title, body, "a+b\"><script>@x.net&url=evil", "C", "");
  EXPECT_EQ(body,
            "The email address you specified is already in use. If you have previously registered using this "
            "address, you may <a rel=\"external\" "
            "href=\"trelk://self/reset?email=a%2Bb%22%3E%3Cscript%3E%40x.net%26url%3Devil\">reset your "
            "password</a>.");
}

TEST_F(DetailedMessage, OutsideTextsCannotAddMarkup) {
  trelk::detailedMessage(2000002, title, body, "", "C", "name");
  EXPECT_EQ(body, "The parameter 'name' was not specified in input.");
  trelk::detailedMessage(2000002, title, body, "", "C", "<img src=x onerror=alert(1)>&");
  EXPECT_EQ(body, "The parameter '&lt;img src=x onerror=alert(1)&gt;&amp;' was not specified in input.");

  trelk::detailedMessage(2000029, title, body, "", "C", "value \"7\" > max");
  EXPECT_EQ(body, "value &quot;7&quot; &gt; max");

  trelk::detailedMessage(2000042, title, body, "", "C", "http://h/<b>");
  EXPECT_EQ(body, "Could not parse the URL '<tt>http://h/&lt;b&gt;</tt>'.");

  // The status link's target is quoted, so a blank or '>' in it cannot add attributes.
  trelk::detailedMessage(2000043, title, body, "", "C", "trelk://self/status?id=1");
  EXPECT_EQ(body,
            "The request could not be completed as another request is already active. You may <a rel=\"external\" "
            "href=\"trelk://self/status?id=1\">check status on (and abort)</a> that request.");
  trelk::detailedMessage(2000043, title, body, "", "C", "x onclick=alert(1) \"");
  EXPECT_EQ(body.find("onclick=alert(1) \""), std::string::npos);
  EXPECT_NE(body.find("href=\"x onclick=alert(1) &quot;\">"), std::string::npos);
}

}  // namespace
