#pragma once
// The engine's event codes: symbolic names, the basestation's notification codes, device
// exception names, the status line of a device-request step, and the title and HTML explanation
// the built-in web UI shows for a code. Stateless; any thread may call any function.
#include <string>
#include <utility>
#include <vector>

namespace trelk {

struct TSI;

// Every code with a symbolic name, in code order.
#define TRELK_EVENT_CODES(X)                                                                                     \
  X(OK, 0)                                                                                                       \
  X(IN_PROGRESS, 7000) X(STUN_WARNING, 7001) X(UDT_SOCKET_CREATION_WARNING, 7002) X(USER_ABORT, 7003)            \
  X(UNSPECIFIED_ERROR, 1000000) X(PROGRAM_VERSION_CONFLICT, 1000001) X(PROTOCOL_VERSION_CONFLICT, 1000002)       \
  X(UDP_SOCKET_CREATION_ERROR, 1000003) X(RESOLVER_ERROR, 1000004) X(STUN_ERROR, 1000005)                        \
  X(UDT_SOCKET_CREATION_ERROR, 1000006) X(UDT_CONNECTION_ERROR, 1000007) X(FALLBACK_CONNECTION_ERROR, 1000008)   \
  X(CONNECTION_ERROR, 1000009) X(UNKNOWN_SERVER, 1000010) X(ACCESS_DENIED, 1000011)                              \
  X(CANNOT_VERIFY_CLIENT_CERTIFICATE, 1000012) X(BAD_ID_IN_SERVER_CERTIFICATE, 1000013)                          \
  X(CANNOT_VERIFY_SERVER_CERTIFICATE, 1000014) X(MICROSERVER_NOT_KNOWN, 1000015) X(CONNECTION_PROBLEM, 1000016)  \
  X(ATTACH_LOST, 1000017) X(RESSOURCE_PROBLEM, 1000018) X(SYSTEM_ERROR, 1000019) X(ENCRYPTION_MISMATCH, 1000020) \
  X(MICROSERVER_BUSY, 1000021) X(MICROSERVER_ADDR_MISMATCH, 1000022) X(NO_RSP_FROM_CONTROLLER, 1000023)          \
  X(MICROSERVER_REATTACHING, 1000024) X(NO_RSP_FROM_SERVERPEER, 1000025) X(CONNECT_TIMEOUT, 1000026)             \
  X(SELF_SIGNED_NOT_ALLOWED, 1000027) X(ACCESS_DENIED_BS, 1000028)                                               \
  X(CERT_ID_NOT_FOUND, 1000100) X(CERT_FILE_NOT_FOUND, 1000101) X(CERT_FILE_INVALID, 1000102)                    \
  X(CERT_INVALID_PSW, 1000103) X(CERT_KEY_FILE_MISSING, 1000104)                                                 \
  X(UNSPECIFIED_APL_ERROR, 2000000) X(HTTP_SERVER_UNAVAILABLE, 2000001) X(MISSING_PARAMETERS, 2000002)           \
  X(PASSWORD_TOO_SHORT, 2000003) X(DATA_DIR_ACCESS_ERROR, 2000004) X(CERT_CREATION_ERROR, 2000005)               \
  X(CERT_SIGNING_ERROR, 2000006) X(CERT_SAVING_ERROR, 2000007) X(HTML_TEMPLATE_RENDERING_ERROR, 2000008)         \
  X(PORTAL_LOGIN_FAILURE, 2000009) X(PROXY_COULD_NOT_START, 2000010) X(NETWORK_PROBED, 2000011)                  \
  X(POST_DATA_RETRIEVAL_FAILED, 2000012) X(POST_DATA_SUBMISSION_FAILED, 2000013) X(NOT_LOGGED_IN, 2000014)       \
  X(TIME_OUT, 2000015) X(INVALID_PORT_NUMBER, 2000016) X(TUNNEL_COULD_NOT_START, 2000017)                        \
  X(PORT_ALREADY_IN_USE, 2000018) X(TUNNEL_DESTRUCTION_ERROR, 2000019) X(DEVICE_REGISTRATION_FAILED, 2000020)    \
  X(COULD_NOT_UNLOCK_DEVICE_KEY, 2000021) X(COULD_NOT_STOP_CLIENT, 2000022) X(QUERY_MODEL_PARSE_ERROR, 2000023)  \
  X(INITIALIZATION_ERROR, 2000024) X(INTERNAL_ERROR, 2000025) X(QUERY_MODEL_INVALID_ID, 2000026)                 \
  X(QUERY_MODEL_NO_SUCH_REQUEST, 2000027) X(QUERY_MODEL_NO_SUCH_PARAMETER, 2000028)                              \
  X(QUERY_MODEL_PARAMETER_PARSE_ERROR, 2000029) X(QUERY_MODEL_MISSING_PARAMETER, 2000030)                        \
  X(GUIREP_DOWNLOAD_FAIL, 2000031) X(QUERY_SEND_FAILURE, 2000032) X(QUERY_RESPONSE_RECV_FAILURE, 2000033)        \
  X(QUERY_RESPONSE_DECODE_FAILURE, 2000034) X(NO_ACTIVE_REQUEST, 2000035) X(UNEXPECTED_RESPONSE_SIZE, 2000036)   \
  X(GUIREP_INSTALL_FAILED, 2000037) X(GUIREP_BAD_STRUCTURE, 2000038) X(FILE_NOT_FOUND, 2000039)                  \
  X(INSTALLATION_FILE_MISSING, 2000040) X(PORTAL_AND_KEY_PASSWORD_MISMATCH, 2000041) X(INVALID_URL, 2000042)     \
  X(OTHER_TASK_ACTIVE, 2000043) X(UNSUPPORTED_OBJECT_TYPE, 2000044) X(TCP_SOCKET_PROBLEM, 2000045)               \
  X(ROOT_CERT_MISSING, 2000046) X(CONNECTION_RESET_BY_PEER, 2000047) X(NO_NETWORK, 2000048)                      \
  X(NO_INTERNET_ACCESS, 2000049) X(LOCAL_MICRO_CONNECT_FAILED, 2000050) X(INVALID_EMAIL_ADDRESS, 2000051)        \
  X(EMAIL_ADDRESS_IN_USE, 2000052) X(DEVICE_ERR_UNKNOWN_QUERY_ID, 2000053) X(BUFFER_TOO_SMALL, 2000054)          \
  X(INVALID_BUFFER, 2000055) X(INVALID_ENDPOINT, 2000056) X(NO_DATA_AVAILABLE, 2000057)                          \
  X(DATA_TRANSMISSION_PROBLEM, 2000058) X(SESSION_KEY_MISSING, 2000059) X(SESSION_KEY_INVALID, 2000060)          \
  X(MANIFEST_PARSE_ERROR, 2000061) X(GENERIC_LOGIN_FAIL, 2000062) X(QUERY_JSON_PARSE_ERROR, 2000063)             \
  X(EMPTY_PARAMETER, 2000064) X(UTRELK_APPLICATION_EXCEPTION, 2000065) X(QUERY_MODEL_MISSING, 2000066)           \
  X(RPC_INTERFACE_NOT_SET, 2000067) X(MISSING_PREPARE, 2000068) X(CONFIGURATION_ERROR, 3000000)

class Event {
 public:
#define TRELK_EVENT_ENUM(name, code) name = code,
  enum Code : int { TRELK_EVENT_CODES(TRELK_EVENT_ENUM) };
#undef TRELK_EVENT_ENUM

  // The symbolic name; "UNKNOWN (<code>)" for a code without one, in a buffer of the calling
  // thread that stays valid until that thread calls again.
  static const char* name(int code);
  // The event code of a basestation notification (0x8000 to 0x800D); defaultCode for any other.
  static int event(int notifyCode, int defaultCode);
  // The name of a device exception code; "UNKNOWN" for codes without one.
  static const char* exception(int code);
};

// Where a device-request status report comes from. Holds a reference to the connection's
// identifier: it must not outlive it.
struct ErrorInfo {
  ErrorInfo(const TSI& tsi, std::vector<std::string> context, const char* file, int line)
      : tsi(tsi), context(std::move(context)), file(file), line(line) {}

  const TSI& tsi;
  std::vector<std::string> context;
  const char* file;
  int line;

  // Status lines end with the reporting source place while set.
  static bool showSource_;
};

// Status values of a device-request step: 0-99 percent done, 100 completed, 101 retransmission,
// 200 warning, 201 abort, -1 error; anything else an unnamed progress step.
// Its kind: 1 progress, 0 completed without error, 2 retransmission, 3 warning, 4 abort,
// 5 error, 6 anything else (also completed with an error code).
int type(int status, int code);
// The one-line text of a status report.
std::string message(int status, int code, const ErrorInfo& info);

// Sets `title` (plain text) and `body` (an HTML fragment) for a code; always true.
// `email` and `detail` are plain texts and are escaped where they are placed; `contact` is an
// HTML fragment (a link to the support page) and is placed as it is.
bool detailedMessage(int code, std::string& title, std::string& body, const std::string& email,
                     const std::string& contact, const std::string& detail);

}  // namespace trelk
