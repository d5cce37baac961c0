// The system message table of the simulated host: our own English texts for the error codes the
// agent reports. Each text ends with "\r\n", as the system's messages do.
#include <algorithm>
#include <iterator>
#include <string_view>

#include "win/error.h"
#include "win/message.h"

namespace win {

namespace {

// One row of the table. The text is a view of a string literal, so it owns no memory and stays
// valid for the whole run. The view's length leaves out the literal's own NUL, which is why
// format() has to write one after the copy.
struct Message {
  // The number a caller passes as messageId. It has to be unique: find() stops at the first row
  // that is not below the wanted code, so the second of two rows with the same number would never
  // be returned.
  DWORD code;
  // The line end is part of the length that format() checks and returns: "Access was denied." has
  // 18 characters, so its row counts 20. Keep new texts in ASCII. Any other character would take
  // several bytes here, and the wide form would turn each of those bytes into a character of its
  // own.
  std::string_view text;
};

// Sorted by code (checked below) for the binary search.
constexpr Message messages[] = {
    {0, "The operation succeeded.\r\n"},
    {1, "The function is not valid for this object.\r\n"},
    {2, "The file could not be found.\r\n"},
    {3, "The path could not be found.\r\n"},
    {4, "Too many files are open.\r\n"},
    {5, "Access was denied.\r\n"},
    {6, "The handle is not valid.\r\n"},
    {8, "Not enough memory is available for this operation.\r\n"},
    {12, "The access code is not valid.\r\n"},
    {13, "The data is not valid.\r\n"},
    {14, "Too little memory is left to complete the operation.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The medium is write-protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {24, "The length given for a structure of the call is not correct.\r\n"},
    {31, "A device attached to the system is not working.\r\n"},
    {32, "The file is in use by another process and cannot be accessed.\r\n"},
    {33, "Part of the file is locked by another process.\r\n"},
    {38, "The end of the file was reached.\r\n"},
    {50, "The request is not supported.\r\n"},
    {53, "The network path could not be found.\r\n"},
    {64, "The network name is no longer available.\r\n"},
    {80, "The file already exists.\r\n"},
    {87, "A parameter is not valid.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {121, "The wait for a semaphore timed out.\r\n"},
    {122, "The buffer passed to the call is too small.\r\n"},
    {123, "The syntax of the file name, directory name or volume label is not valid.\r\n"},
    {126, "The module could not be found.\r\n"},
    {127, "The procedure could not be found.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {160, "One or more arguments are not valid.\r\n"},
    {161, "The path name is not valid.\r\n"},
    {170, "The resource is in use.\r\n"},
    {183, "The file cannot be created because it already exists.\r\n"},
    {193, "The file is not a program that this system can run.\r\n"},
    {203, "The environment variable could not be found.\r\n"},
    {206, "The file name or extension is too long.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is not valid.\r\n"},
    {288, "The caller does not own the mutex it tried to release.\r\n"},
    {299, "Only part of the request was completed.\r\n"},
    {317, "No text exists for the message number in the message file.\r\n"},
    {995, "The operation was aborted because its thread ended or the application asked for it.\r\n"},
    {997, "An overlapped operation is in progress.\r\n"},
    {998, "The memory location could not be accessed.\r\n"},
    {1004, "The flags are not valid.\r\n"},
    {1008, "A token that does not exist was referenced.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1010, "The configuration registry key is not valid.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1012, "The configuration registry key could not be read.\r\n"},
    {1013, "The configuration registry key could not be written.\r\n"},
    {1015, "The registry is corrupt.\r\n"},
    {1016, "An input or output operation of the registry failed and could not be recovered.\r\n"},
    {1018, "The registry key is marked for deletion and cannot be changed.\r\n"},
    {1020, "A link cannot be made in a registry key that already has subkeys or values.\r\n"},
    {1051, "A stop control was sent to a service that other running services depend on.\r\n"},
    {1052, "The control requested is not valid for this service.\r\n"},
    {1053, "The service did not answer the start or control request in time.\r\n"},
    {1054, "No thread could be created for the service.\r\n"},
    {1055, "The service database is locked.\r\n"},
    {1056, "The service is already running.\r\n"},
    {1057, "The account name does not exist or is not valid, or the password does not match it.\r\n"},
    {1058, "The service cannot be started because it is disabled or none of its devices is enabled.\r\n"},
    {1059, "The services depend on each other in a circle.\r\n"},
    {1060, "The service is not installed.\r\n"},
    {1061, "The service cannot accept control messages now.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1063, "The service process could not connect to the service controller.\r\n"},
    {1066, "The service reported an error code of its own.\r\n"},
    {1067, "The process ended unexpectedly.\r\n"},
    {1068, "A service or group this service depends on failed to start.\r\n"},
    {1069, "The service did not start because its logon failed.\r\n"},
    {1072, "The service is marked for deletion.\r\n"},
    {1073, "The service already exists.\r\n"},
    {1078, "The name is already used by a service, as its name or its display name.\r\n"},
    {1083, "The program does not run the service named.\r\n"},
    {1113, "The Unicode character has no mapping in the target code page.\r\n"},
    {1115, "The system is shutting down.\r\n"},
    {1167, "The device is not connected.\r\n"},
    {1168, "The element could not be found.\r\n"},
    {1223, "The user cancelled the operation.\r\n"},
    {1300, "Not every privilege or group named was assigned to the caller.\r\n"},
    {1305, "The revision level is not known.\r\n"},
    {1306, "The two revision levels do not go together.\r\n"},
    {1307, "This security ID cannot be the owner of this object.\r\n"},
    {1313, "The privilege named does not exist.\r\n"},
    {1314, "The client does not hold a privilege the operation requires.\r\n"},
    {1316, "The account already exists.\r\n"},
    {1317, "The user does not exist.\r\n"},
    {1318, "The group already exists.\r\n"},
    {1326, "The user name or the password is not correct.\r\n"},
    {1332, "No mapping between account names and security IDs was found.\r\n"},
    {1336, "The access control list is not well formed.\r\n"},
    {1337, "The security ID is not well formed.\r\n"},
    {1338, "The security descriptor is not well formed.\r\n"},
    {1344, "No memory is left for the security information.\r\n"},
    {1351, "The domain's configuration could not be read: its controller is down or denied access.\r\n"},
    {1355, "The domain does not exist or could not be reached.\r\n"},
    {1376, "The local group does not exist.\r\n"},
    {1377, "The account is not a member of the group.\r\n"},
    {1378, "The account is already a member of the group.\r\n"},
    {1379, "The local group already exists.\r\n"},
    {1460, "The operation ended because its time-out ran out.\r\n"},
    {1500, "The event log file is corrupt.\r\n"},
    {1501, "The event log file could not be opened, so the event log service did not start.\r\n"},
    {1502, "The event log file is full.\r\n"},
    {1503, "The event log file changed between reads.\r\n"},
    {1630, "The data is of a type that is not supported.\r\n"},
    {1722, "The RPC server cannot be reached.\r\n"},
    {1726, "The remote procedure call failed.\r\n"},
    {1734, "The array bounds are not valid.\r\n"},
    {1753, "The endpoint mapper has no more endpoints available.\r\n"},
    {1784, "The buffer given is not valid for the operation.\r\n"},
    {1908, "No domain controller could be found for the domain.\r\n"},
    {2221, "The user name could not be found.\r\n"},
    {2453, "No domain controller could be found for this domain.\r\n"},
    {4317, "The operation identifier is not valid.\r\n"},
    {10004, "A blocking call was interrupted.\r\n"},
    {10009, "The file handle is not valid.\r\n"},
    {10013, "The socket was used in a way its access rights forbid.\r\n"},
    {10014, "An argument of the call points to an address that is not valid.\r\n"},
    {10022, "An argument is not valid.\r\n"},
    {10024, "Too many sockets are open.\r\n"},
    {10035, "A non-blocking socket operation could not complete at once.\r\n"},
    {10036, "A blocking operation is already in progress.\r\n"},
    {10037, "An operation is already in progress on the non-blocking socket.\r\n"},
    {10038, "The operation was attempted on something that is not a socket.\r\n"},
    {10040, "The message was larger than the buffer or an internal limit allows.\r\n"},
    {10047, "The address family is not supported by the protocol family.\r\n"},
    {10048, "The socket address (protocol, network address and port) is already in use.\r\n"},
    {10049, "The requested address is not valid in its context.\r\n"},
    {10050, "The network is down.\r\n"},
    {10051, "The network cannot be reached.\r\n"},
    {10052, "The connection was dropped because a keep-alive check failed.\r\n"},
    {10053, "The software on this host aborted an established connection.\r\n"},
    {10054, "The remote host closed an existing connection by force.\r\n"},
    {10055, "No buffer space was available for the socket operation.\r\n"},
    {10056, "The socket is already connected.\r\n"},
    {10057, "The socket is not connected, so no data can be sent or received.\r\n"},
    {10058, "No data can be sent after the socket was shut down.\r\n"},
    {10060, "The peer did not answer in time, so the connection attempt failed or the connection was lost.\r\n"},
    {10061, "The target machine refused the connection.\r\n"},
    {10064, "The remote host is down.\r\n"},
    {10065, "No route leads to the remote host.\r\n"},
    {10091, "The network subsystem is not ready.\r\n"},
    {10093, "The sockets library has not been initialised.\r\n"},
    {11001, "The host name is not known.\r\n"},
    {11002, "Resolving the host name failed for now; try again later.\r\n"},
    {11003, "Resolving the name failed with an error that cannot be recovered from.\r\n"},
    {11004, "The name is valid, but no record of the requested type exists for it.\r\n"},
    {15000, "The channel path is not valid.\r\n"},
    {15001, "The event query is not valid.\r\n"},
    {15002, "The publisher's metadata could not be found in its resource.\r\n"},
    {15003, "The event's template could not be found in its resource.\r\n"},
    {15004, "The publisher name is not valid.\r\n"},
    {15005, "The event data does not match the event's template.\r\n"},
    {15007, "The channel could not be found; check the channel configuration.\r\n"},
    {15008, "The XML text is not well formed.\r\n"},
    {15009, "A direct channel cannot be subscribed to; query it instead.\r\n"},
    {15027, "The message resource exists, but the message is not in its string or message table.\r\n"},
    {15028, "No message could be found for the message id.\r\n"},
};

// A row put in the wrong place stops the build here. Without that, the binary search could walk
// past a code that is in the table and report it as missing. The comparison is strict, so two
// neighbours with the same code still pass; a new row needs a look at its neighbours for that.
static_assert(std::is_sorted(std::begin(messages), std::end(messages),
                             [](const Message& a, const Message& b) { return a.code < b.code; }));

// The last two flags are accepted but change nothing, because no text holds an insert to fill.
// Every other flag is refused by format(). FORMAT_MESSAGE_ALLOCATE_BUFFER, for one, makes the
// buffer argument the address of a pointer, and the copy below would then write the text over that
// pointer.
constexpr DWORD supportedFlags =
    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;

// Gives a pointer into the static table, which the caller must not free, or null for an unknown
// code. It leaves the last error alone; format() sets it.
const Message* find(DWORD code) {
  // Finds the first row whose code is not below the wanted one. For 5 that is the row of 5 itself;
  // for 7, which has no row, it is the row of 8; for 20000, above the last code 15028, it is the
  // end of the table.
  const auto* it = std::lower_bound(std::begin(messages), std::end(messages), code,
                                    [](const Message& m, DWORD c) { return m.code < c; });
  // The end is tested first, since there is no row to read there. The second test turns away a
  // neighbour: the search for 7 stops at 8, the codes differ and the result is null.
  return it != std::end(messages) && it->code == code ? it : nullptr;
}

// The shared part of both forms: checks, look-up and the copy with its NUL. The texts are ASCII,
// so each byte is one character in either form.
template <class Char>
DWORD format(DWORD flags, DWORD messageId, Char* buffer, DWORD size) {
  // The system table is the one source of texts, so its flag must be set:
  // FORMAT_MESSAGE_IGNORE_INSERTS alone fails on the first test. The mask then finds any flag
  // outside the supported set. These tests come before the look-up, so a call with a bad flag and
  // an unknown code reports the bad parameter.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~supportedFlags) != 0 || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Message* message = find(messageId);
  if (message == nullptr) {
    // The errors set in this function (87, 317 and 122) have rows in the table themselves, so a
    // caller can ask for the text of the failure it just got.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The size counts characters and must leave room for the NUL: the 20 characters of "Access was
  // denied.\r\n" need a size of 21, and 20 is refused. A size of 0 fails for each text. Nothing is
  // cut short here; on this failure the buffer is left untouched.
  if (message->text.size() >= size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // For the wide form each char is widened to one UTF-16 unit as it is copied. Since the texts
  // stay below 128, it makes no difference whether char is signed.
  std::copy(message->text.begin(), message->text.end(), buffer);
  // In bounds because the size was found greater than the text's length.
  buffer[message->text.size()] = Char{};
  // The count leaves out the NUL. A result of 0 can only mean failure, as even the shortest text
  // holds its line end. Success does not touch the last error, so a caller must look at the result
  // first.
  return static_cast<DWORD>(message->text.size());
}

}  // namespace

// The source, the language and the arguments are ignored: there is one table in one language, with
// nothing to insert. The type of the buffer picks the narrow copy of format(), where the size in
// characters is also the size in bytes.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, void*) {
  return format(flags, messageId, buffer, size);
}

// Here the size counts UTF-16 units and not bytes: the text for code 5 needs a size of 21, which
// is a buffer of 42 bytes. A caller that passes the byte size would let the copy run past its
// buffer.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
  return format(flags, messageId, buffer, size);
}

}  // namespace win
