/*
 * Holds the built-in tables of event publishers: what events they have, a sample record for them
 * and the texts that display them. An event row pairs a list of Name=value fields with a message
 * text whose inserts are numbered by field position, so the two have to be edited together.
 * Publisher rows tie events, tasks, module paths and a log name together, and a separate module
 * table holds the strings that field values name as %%number. All of it is constant data built at
 * compile time; the two functions at the end hand out views of the outer tables.
 */
#include "win/sim/eventlog/message_seed.h"

namespace win::sim::messages {

namespace {

// The two audit masks share bit 63 and differ in one other: bit 53 here, bit 52 for failure. The
// outcome is in that lower bit, not in the whole value: the 1102 row of kEventLogEvents has
// 0x4020000000000000, which carries bit 53 as well, but with bit 62 in place of bit 63.
constexpr std::uint64_t kSeedAuditSuccess = 0x8020000000000000ull;
// Event 4625, the failed logon, is the one row of kSecurityEvents with this mask; the others there
// carry kSeedAuditSuccess.
constexpr std::uint64_t kSeedAuditFailure = 0x8010000000000000ull;

// Tasks of the Security-auditing publisher: the advanced audit subcategories. Their names are
// messages of the publisher's module under the task's own value.
constexpr std::uint16_t kSecurityStateChange = 12288;
constexpr std::uint16_t kSecuritySystemExtension = 12289;
// Shared by the successful logon 4624, the failed one 4625 and the explicit-credentials one 4648,
// so the task alone doesn't tell success from failure; the mask in the same row does.
constexpr std::uint16_t kLogon = 12544;
constexpr std::uint16_t kLogoff = 12545;
// The lockout event 4740 isn't filed here: its row carries kUserAccountManagement. This value just
// gives the task its name, and a search by it finds no seeded event.
constexpr std::uint16_t kAccountLockout = 12546;
constexpr std::uint16_t kSpecialLogon = 12548;
constexpr std::uint16_t kOtherLogonLogoff = 12551;
// Carried by the file events 4656, 4658, 4660 and 4663. The same number is also a parameter
// string: event 4719 has SubcategoryId=%%12800, for which kSecurityParameters has "File System". A
// changed value or name here needs the same change there to keep them in agreement.
constexpr std::uint16_t kFileSystem = 12800;
constexpr std::uint16_t kRegistry = 12801;
constexpr std::uint16_t kHandleManipulation = 12806;
constexpr std::uint16_t kRemovableStorage = 12812;
constexpr std::uint16_t kSensitivePrivilegeUse = 13056;
constexpr std::uint16_t kProcessCreation = 13312;
constexpr std::uint16_t kProcessTermination = 13313;
constexpr std::uint16_t kPlugAndPlay = 13316;
constexpr std::uint16_t kAuditPolicyChange = 13568;
constexpr std::uint16_t kAuthorizationPolicyChange = 13570;
// Carried by nine rows, from account creation 4720 to unlocking 4767. Apart from the leading Dummy
// field of 4738, their field lists start with the target account and put the subject after it, the
// reverse of the logon events.
constexpr std::uint16_t kUserAccountManagement = 13824;
constexpr std::uint16_t kSecurityGroupManagement = 13826;
constexpr std::uint16_t kCredentialValidation = 14336;

// A row gives the task, the number of the message that holds its name, and the name. The first two
// are equal throughout this table, so a new row repeats its value. Rows written with bare numbers
// are tasks that no event in kSecurityEvents carries; they supply a name and nothing more. Each
// task that an event there does carry has a row, and a new event with a new task needs one too, or
// its task has a number without a name.
constexpr SeedTask kSecurityTasks[] = {
    {kSecurityStateChange, kSecurityStateChange, "Security State Change"},
    {kSecuritySystemExtension, kSecuritySystemExtension, "Security System Extension"},
    {12290, 12290, "System Integrity"},
    {12292, 12292, "Other System Events"},
    {kLogon, kLogon, "Logon"},
    {kLogoff, kLogoff, "Logoff"},
    {kAccountLockout, kAccountLockout, "Account Lockout"},
    {kSpecialLogon, kSpecialLogon, "Special Logon"},
    {kOtherLogonLogoff, kOtherLogonLogoff, "Other Logon/Logoff Events"},
    {kFileSystem, kFileSystem, "File System"},
    {kRegistry, kRegistry, "Registry"},
    {12802, 12802, "Kernel Object"},
    {12803, 12803, "SAM"},
    {kHandleManipulation, kHandleManipulation, "Handle Manipulation"},
    {12807, 12807, "File Share"},
    {12810, 12810, "Other Object Access Events"},
    {kRemovableStorage, kRemovableStorage, "Removable Storage"},
    {kSensitivePrivilegeUse, kSensitivePrivilegeUse, "Sensitive Privilege Use"},
    {13057, 13057, "Non Sensitive Privilege Use"},
    {kProcessCreation, kProcessCreation, "Process Creation"},
    {kProcessTermination, kProcessTermination, "Process Termination"},
    {kPlugAndPlay, kPlugAndPlay, "Plug and Play Events"},
    {kAuditPolicyChange, kAuditPolicyChange, "Audit Policy Change"},
    {13569, 13569, "Authentication Policy Change"},
    {kAuthorizationPolicyChange, kAuthorizationPolicyChange, "Authorization Policy Change"},
    {kUserAccountManagement, kUserAccountManagement, "User Account Management"},
    {13825, 13825, "Computer Account Management"},
    {kSecurityGroupManagement, kSecurityGroupManagement, "Security Group Management"},
    {13829, 13829, "Other Account Management Events"},
    {kCredentialValidation, kCredentialValidation, "Credential Validation"},
};

// Field lists and text blocks many events share.
#define SUBJECT_FIELDS                                                                                  \
  "SubjectUserSid=S-1-5-21-3457937927-2839227994-823803824-500\nSubjectUserName=Administrator\n" \
  "SubjectDomainName=WIN-SRV01\nSubjectLogonId=0x3e7c4"
// The same four fields in the same order as SUBJECT_FIELDS, with the computer's account in them,
// so either macro can stand in a row without renumbering its inserts. Like the other field macros
// it starts and ends without a line break, and the row adds the "\n" between neighbours. Without
// that the last value would run into the next name, as in
// SubjectLogonId=0x3e7TargetUserSid=S-1-0-0.
#define MACHINE_SUBJECT_FIELDS \
  "SubjectUserSid=S-1-5-18\nSubjectUserName=WIN-SRV01$\nSubjectDomainName=WORKGROUP\nSubjectLogonId=0x3e7"
// Three fields in the order name, domain, SID, while the message texts print the SID first. A row
// that opens with this macro therefore calls ACCOUNT_TEXT with "3", "1", "2" and finds the subject
// that follows at 4 to 7. Event 4740 writes the three fields out itself, since its message prints
// field 2 as the caller computer's name and so has WIN-CLIENT07 there.
#define TARGET_ACCOUNT_FIELDS \
  "TargetUserName=jsmith\nTargetDomainName=WIN-SRV01\nTargetSid=S-1-5-21-3457937927-2839227994-823803824-1001"
// Laid out like TARGET_ACCOUNT_FIELDS, so the numbering carries over: in 4731 the group takes 1 to
// 3, the subject 4 to 7, PrivilegeList 8, SamAccountName 9 and SidHistory 10. The field is called
// TargetUserName although its value is a group; the message text labels it Group Name.
#define GROUP_TARGET_FIELDS \
  "TargetUserName=Backup Operators\nTargetDomainName=Builtin\nTargetSid=S-1-5-32-551"
// Two fields placed before the group in 4732 and 4733, which moves everything after them up by
// two: member 1 and 2, group 3 to 5, subject 6 to 9, privileges 10. The SID is the one in
// TARGET_ACCOUNT_FIELDS, so the member is that same account, but its name is a dash and the
// message shows the dash. To keep the link, change both SIDs together.
#define MEMBER_FIELDS "MemberName=-\nMemberSid=S-1-5-21-3457937927-2839227994-823803824-1001"
// Where these two fields fall depends on the row: the process number is field 7 in 4658, 8 in
// 4673, 11 in 4663 and 15 in 4656, with the name right after it. A field put in ahead of the macro
// shifts both, and the message text has to follow.
#define PROCESS_FIELDS "ProcessId=0x1b4\nProcessName=C:\\Windows\\System32\\svchost.exe"

// The arguments are string literals, not numbers: "%" and "1" end up side by side and the compiler
// joins them to "%1". They are positions in the row's field list, so "1", "2", "3", "4" fits a
// list that opens with the subject, and "4", "5", "6", "7" one with three target fields first.
// Field names play no part: 4634 and 4647 pass the positions of their Target fields. A line break
// follows each insert, so no digit of the text can be read as part of its number.
#define SUBJECT_TEXT(sid, name, domain, logon)                                                             \
  "Subject:\r\n\tSecurity ID:\t\t%" sid "\r\n\tAccount Name:\t\t%" name "\r\n\tAccount Domain:\t\t%" domain \
  "\r\n\tLogon ID:\t\t%" logon "\r\n"
// Takes the SID's position before the name's, in the order of printing and not of the fields. In
// 4738 the leading Dummy field moves the target account to 2 to 4, so the call there is "4", "2",
// "3" and the subject sits at 5 to 8. The title has to be a literal too, since the colon is joined
// to it.
#define ACCOUNT_TEXT(title, sid, name, domain)                                                             \
  title ":\r\n\tSecurity ID:\t\t%" sid "\r\n\tAccount Name:\t\t%" name "\r\n\tAccount Domain:\t\t%" domain \
  "\r\n"

// In a field list a bare "\n" ends a field, while "\r\n" is a break inside a value, as in the
// PrivilegeList of 4672. The fourth value is the task; the seventh repeats the event number. A
// %%number belongs in a value, since in a message text MessageTemplate would make %% a plain
// percent sign. In 4624 field 21 is %%1833, so %21 brings in that text, and kSecurityParameters
// has "Impersonation" for it. A list may hold more fields than the message prints: TransactionId,
// the ninth of 4660, has no insert.
constexpr SeedEvent kSecurityEvents[] = {
    {4624, 2, 0, kLogon, 0, kSeedAuditSuccess, 4624,
     MACHINE_SUBJECT_FIELDS
     "\nTargetUserSid=S-1-5-21-3457937927-2839227994-823803824-500\nTargetUserName=Administrator\n"
     "TargetDomainName=WIN-SRV01\nTargetLogonId=0x5a6b2\nLogonType=2\nLogonProcessName=User32 \n"
     "AuthenticationPackageName=Negotiate\nWorkstationName=WIN-SRV01\n"
     "LogonGuid={00000000-0000-0000-0000-000000000000}\nTransmittedServices=-\nLmPackageName=-\nKeyLength=0\n"
     "ProcessId=0x2a8\nProcessName=C:\\Windows\\System32\\svchost.exe\nIpAddress=127.0.0.1\nIpPort=0\n"
     "ImpersonationLevel=%%1833\nRestrictedAdminMode=-\nTargetOutboundUserName=-\nTargetOutboundDomainName=-\n"
     "VirtualAccount=%%1843\nTargetLinkedLogonId=0x5a6d1\nElevatedToken=%%1842",
     "An account was successfully logged on.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nLogon Information:\r\n\tLogon Type:\t\t%9\r\n\tRestricted Admin Mode:\t%22\r\n\tVirtual Account:\t\t%25\r\n"
     "\tElevated Token:\t\t%27\r\n\r\nImpersonation Level:\t\t%21\r\n\r\nNew Logon:\r\n\tSecurity ID:\t\t%5\r\n"
     "\tAccount Name:\t\t%6\r\n\tAccount Domain:\t\t%7\r\n\tLogon ID:\t\t%8\r\n\tLinked Logon ID:\t\t%26\r\n"
     "\tNetwork Account Name:\t%23\r\n\tNetwork Account Domain:\t%24\r\n\tLogon GUID:\t\t%13\r\n\r\n"
     "Process Information:\r\n\tProcess ID:\t\t%17\r\n\tProcess Name:\t\t%18\r\n\r\nNetwork Information:\r\n"
     "\tWorkstation Name:\t%12\r\n\tSource Network Address:\t%19\r\n\tSource Port:\t\t%20\r\n\r\n"
     "Detailed Authentication Information:\r\n\tLogon Process:\t\t%10\r\n\tAuthentication Package:\t%11\r\n"
     "\tTransited Services:\t%14\r\n\tPackage Name (NTLM only):\t%15\r\n\tKey Length:\t\t%16\r\n\r\n"
     "This event is generated when a logon session is created on the computer that was accessed.\r\n"},
    {4625, 0, 0, kLogon, 0, kSeedAuditFailure, 4625,
     MACHINE_SUBJECT_FIELDS
     "\nTargetUserSid=S-1-0-0\nTargetUserName=Administrator\nTargetDomainName=WIN-SRV01\nStatus=0xc000006d\n"
     "FailureReason=%%2313\nSubStatus=0xc000006a\nLogonType=2\nLogonProcessName=User32 \n"
     "AuthenticationPackageName=Negotiate\nWorkstationName=WIN-SRV01\nTransmittedServices=-\nLmPackageName=-\n"
     "KeyLength=0\nProcessId=0x2a8\nProcessName=C:\\Windows\\System32\\svchost.exe\nIpAddress=127.0.0.1\nIpPort=0",
     "An account failed to log on.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nLogon Type:\t\t\t%11\r\n\r\nAccount For Which Logon Failed:\r\n\tSecurity ID:\t\t%5\r\n"
     "\tAccount Name:\t\t%6\r\n\tAccount Domain:\t\t%7\r\n\r\nFailure Information:\r\n\tFailure Reason:\t\t%9\r\n"
     "\tStatus:\t\t\t%8\r\n\tSub Status:\t\t%10\r\n\r\nProcess Information:\r\n\tCaller Process ID:\t%18\r\n"
     "\tCaller Process Name:\t%19\r\n\r\nNetwork Information:\r\n\tWorkstation Name:\t%14\r\n"
     "\tSource Network Address:\t%20\r\n\tSource Port:\t\t%21\r\n\r\nDetailed Authentication Information:\r\n"
     "\tLogon Process:\t\t%12\r\n\tAuthentication Package:\t%13\r\n\tTransited Services:\t%15\r\n"
     "\tPackage Name (NTLM only):\t%16\r\n\tKey Length:\t\t%17\r\n\r\n"
     "This event is generated when a logon request fails on the computer where access was attempted.\r\n"},
    {4634, 0, 0, kLogoff, 0, kSeedAuditSuccess, 4634,
     "TargetUserSid=S-1-5-21-3457937927-2839227994-823803824-500\nTargetUserName=Administrator\n"
     "TargetDomainName=WIN-SRV01\nTargetLogonId=0x5a6b2\nLogonType=2",
     "An account was logged off.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nLogon Type:\t\t\t%5\r\n\r\nThis event is generated when a logon session is destroyed.\r\n"},
    {4647, 0, 0, kLogoff, 0, kSeedAuditSuccess, 4647,
     "TargetUserSid=S-1-5-21-3457937927-2839227994-823803824-500\nTargetUserName=Administrator\n"
     "TargetDomainName=WIN-SRV01\nTargetLogonId=0x5a6b2",
     "User initiated logoff:\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nThis event is generated when a logoff is initiated by the user.\r\n"},
    {4648, 0, 0, kLogon, 0, kSeedAuditSuccess, 4648,
     MACHINE_SUBJECT_FIELDS
     "\nLogonGuid={00000000-0000-0000-0000-000000000000}\nTargetUserName=Administrator\nTargetDomainName=WIN-SRV01\n"
     "TargetLogonGuid={00000000-0000-0000-0000-000000000000}\nTargetServerName=localhost\nTargetInfo=localhost\n"
     PROCESS_FIELDS "\nIpAddress=127.0.0.1\nIpPort=0",
     "A logon was attempted using explicit credentials.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\tLogon GUID:\t\t%5\r\n\r\nAccount Whose Credentials Were Used:\r\n\tAccount Name:\t\t%6\r\n"
     "\tAccount Domain:\t\t%7\r\n\tLogon GUID:\t\t%8\r\n\r\nTarget Server:\r\n\tTarget Server Name:\t%9\r\n"
     "\tAdditional Information:\t%10\r\n\r\nProcess Information:\r\n\tProcess ID:\t\t%11\r\n\tProcess Name:\t\t%12\r\n"
     "\r\nNetwork Information:\r\n\tNetwork Address:\t%13\r\n\tPort:\t\t\t%14\r\n"},
    {4672, 0, 0, kSpecialLogon, 0, kSeedAuditSuccess, 4672,
     MACHINE_SUBJECT_FIELDS "\nPrivilegeList=SeSecurityPrivilege\r\n\t\t\tSeTakeOwnershipPrivilege",
     "Special privileges assigned to new logon.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nPrivileges:\t\t%5\r\n"},
    {4688, 2, 0, kProcessCreation, 0, kSeedAuditSuccess, 4688,
     SUBJECT_FIELDS
     "\nNewProcessId=0x1f40\nNewProcessName=C:\\Windows\\System32\\cmd.exe\nTokenElevationType=%%1936\n"
     "ProcessId=0x11a8\nCommandLine=cmd.exe /c whoami\nTargetUserSid=S-1-0-0\nTargetUserName=-\nTargetDomainName=-\n"
     "TargetLogonId=0x0\nParentProcessName=C:\\Windows\\explorer.exe\nMandatoryLabel=S-1-16-12288",
     "A new process has been created.\r\n\r\nCreator Subject:\r\n\tSecurity ID:\t\t%1\r\n\tAccount Name:\t\t%2\r\n"
     "\tAccount Domain:\t\t%3\r\n\tLogon ID:\t\t%4\r\n\r\nTarget Subject:\r\n\tSecurity ID:\t\t%10\r\n"
     "\tAccount Name:\t\t%11\r\n\tAccount Domain:\t\t%12\r\n\tLogon ID:\t\t%13\r\n\r\nProcess Information:\r\n"
     "\tNew Process ID:\t\t%5\r\n\tNew Process Name:\t%6\r\n\tToken Elevation Type:\t%7\r\n"
     "\tMandatory Label:\t\t%15\r\n\tCreator Process ID:\t%8\r\n\tCreator Process Name:\t%14\r\n"
     "\tProcess Command Line:\t%9\r\n"},
    {4689, 0, 0, kProcessTermination, 0, kSeedAuditSuccess, 4689,
     SUBJECT_FIELDS "\nStatus=0x0\nProcessId=0x1f40\nProcessName=C:\\Windows\\System32\\cmd.exe",
     "A process has exited.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nProcess Information:\r\n\tProcess ID:\t%6\r\n\tProcess Name:\t%7\r\n\tExit Status:\t%5\r\n"},
    {4719, 0, 0, kAuditPolicyChange, 0, kSeedAuditSuccess, 4719,
     MACHINE_SUBJECT_FIELDS
     "\nCategoryId=%%8274\nSubcategoryId=%%12800\nSubcategoryGuid={0cce921d-69ae-11d9-bed3-505054503030}\n"
     "AuditPolicyChanges=%%8449, %%8451",
     "System audit policy was changed.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nAudit Policy Change:\r\n\tCategory:\t\t%5\r\n\tSubcategory:\t\t%6\r\n\tSubcategory GUID:\t%7\r\n"
     "\tChanges:\t\t%8\r\n"},
    {4720, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4720,
     TARGET_ACCOUNT_FIELDS "\n" SUBJECT_FIELDS
     "\nPrivilegeList=-\nSamAccountName=jsmith\nDisplayName=%%1793\nUserPrincipalName=-\nHomeDirectory=%%1793\n"
     "HomePath=%%1793\nScriptPath=%%1793\nProfilePath=%%1793\nUserWorkstations=%%1793\nPasswordLastSet=%%1794\n"
     "AccountExpires=%%1794\nPrimaryGroupId=513\nAllowedToDelegateTo=-\nOldUacValue=0x0\nNewUacValue=0x15\n"
     "UserAccountControl=\r\n\t\t%%2080\r\n\t\t%%2082\r\n\t\t%%2084\nUserParameters=%%1793\nSidHistory=-\n"
     "LogonHours=%%1797",
     "A user account was created.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\n" ACCOUNT_TEXT("New Account", "3", "1", "2")
     "\r\nAttributes:\r\n\tSAM Account Name:\t%9\r\n\tDisplay Name:\t\t%10\r\n\tUser Principal Name:\t%11\r\n"
     "\tHome Directory:\t\t%12\r\n\tHome Drive:\t\t%13\r\n\tScript Path:\t\t%14\r\n\tProfile Path:\t\t%15\r\n"
     "\tUser Workstations:\t%16\r\n\tPassword Last Set:\t%17\r\n\tAccount Expires:\t\t%18\r\n"
     "\tPrimary Group ID:\t%19\r\n\tAllowed To Delegate To:\t%20\r\n\tOld UAC Value:\t\t%21\r\n"
     "\tNew UAC Value:\t\t%22\r\n\tUser Account Control:\t%23\r\n\tUser Parameters:\t%24\r\n"
     "\tSID History:\t\t%25\r\n\tLogon Hours:\t\t%26\r\n\r\nAdditional Information:\r\n\tPrivileges\t\t%8\r\n"},
    {4722, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4722, TARGET_ACCOUNT_FIELDS "\n" SUBJECT_FIELDS,
     "A user account was enabled.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\n" ACCOUNT_TEXT("Target Account", "3", "1", "2")},
    {4723, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4723,
     TARGET_ACCOUNT_FIELDS "\n" SUBJECT_FIELDS "\nPrivilegeList=-",
     "An attempt was made to change an account's password.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\n" ACCOUNT_TEXT("Target Account", "3", "1", "2") "\r\nAdditional Information:\r\n\tPrivileges\t\t%8\r\n"},
    {4724, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4724, TARGET_ACCOUNT_FIELDS "\n" SUBJECT_FIELDS,
     "An attempt was made to reset an account's password.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\n" ACCOUNT_TEXT("Target Account", "3", "1", "2")},
    {4725, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4725, TARGET_ACCOUNT_FIELDS "\n" SUBJECT_FIELDS,
     "A user account was disabled.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\n" ACCOUNT_TEXT("Target Account", "3", "1", "2")},
    {4726, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4726,
     TARGET_ACCOUNT_FIELDS "\n" SUBJECT_FIELDS "\nPrivilegeList=-",
     "A user account was deleted.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\n" ACCOUNT_TEXT("Target Account", "3", "1", "2") "\r\nAdditional Information:\r\n\tPrivileges\t%8\r\n"},
    {4731, 0, 0, kSecurityGroupManagement, 0, kSeedAuditSuccess, 4731,
     GROUP_TARGET_FIELDS "\n" SUBJECT_FIELDS "\nPrivilegeList=-\nSamAccountName=Backup Operators\nSidHistory=-",
     "A security-enabled local group was created.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\nNew Group:\r\n\tSecurity ID:\t\t%3\r\n\tGroup Name:\t\t%1\r\n\tGroup Domain:\t\t%2\r\n\r\n"
     "Attributes:\r\n\tSAM Account Name:\t%9\r\n\tSID History:\t\t%10\r\n\r\nAdditional Information:\r\n"
     "\tPrivileges:\t\t%8\r\n"},
    {4732, 0, 0, kSecurityGroupManagement, 0, kSeedAuditSuccess, 4732,
     MEMBER_FIELDS "\n" GROUP_TARGET_FIELDS "\n" SUBJECT_FIELDS "\nPrivilegeList=-",
     "A member was added to a security-enabled local group.\r\n\r\n" SUBJECT_TEXT("6", "7", "8", "9")
     "\r\nMember:\r\n\tSecurity ID:\t\t%2\r\n\tAccount Name:\t\t%1\r\n\r\nGroup:\r\n\tSecurity ID:\t\t%5\r\n"
     "\tGroup Name:\t\t%3\r\n\tGroup Domain:\t\t%4\r\n\r\nAdditional Information:\r\n\tPrivileges:\t\t%10\r\n"},
    {4733, 0, 0, kSecurityGroupManagement, 0, kSeedAuditSuccess, 4733,
     MEMBER_FIELDS "\n" GROUP_TARGET_FIELDS "\n" SUBJECT_FIELDS "\nPrivilegeList=-",
     "A member was removed from a security-enabled local group.\r\n\r\n" SUBJECT_TEXT("6", "7", "8", "9")
     "\r\nMember:\r\n\tSecurity ID:\t\t%2\r\n\tAccount Name:\t\t%1\r\n\r\nGroup:\r\n\tSecurity ID:\t\t%5\r\n"
     "\tGroup Name:\t\t%3\r\n\tGroup Domain:\t\t%4\r\n\r\nAdditional Information:\r\n\tPrivileges:\t\t%10\r\n"},
    {4734, 0, 0, kSecurityGroupManagement, 0, kSeedAuditSuccess, 4734,
     GROUP_TARGET_FIELDS "\n" SUBJECT_FIELDS "\nPrivilegeList=-",
     "A security-enabled local group was deleted.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\nDeleted Group:\r\n\tSecurity ID:\t\t%3\r\n\tGroup Name:\t\t%1\r\n\tGroup Domain:\t\t%2\r\n\r\n"
     "Additional Information:\r\n\tPrivileges:\t\t%8\r\n"},
    {4738, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4738,
     "Dummy=-\n" TARGET_ACCOUNT_FIELDS "\n" SUBJECT_FIELDS
     "\nPrivilegeList=-\nSamAccountName=-\nDisplayName=-\nUserPrincipalName=-\nHomeDirectory=-\nHomePath=-\n"
     "ScriptPath=-\nProfilePath=-\nUserWorkstations=-\nPasswordLastSet=-\nAccountExpires=-\nPrimaryGroupId=-\n"
     "AllowedToDelegateTo=-\nOldUacValue=0x15\nNewUacValue=0x210\nUserAccountControl=\r\n\t\t%%2048\r\n\t\t%%2089\n"
     "UserParameters=-\nSidHistory=-\nLogonHours=-",
     "A user account was changed.\r\n\r\n" SUBJECT_TEXT("5", "6", "7", "8")
     "\r\n" ACCOUNT_TEXT("Target Account", "4", "2", "3")
     "\r\nChanged Attributes:\r\n\tSAM Account Name:\t%10\r\n\tDisplay Name:\t\t%11\r\n"
     "\tUser Principal Name:\t%12\r\n\tHome Directory:\t\t%13\r\n\tHome Drive:\t\t%14\r\n\tScript Path:\t\t%15\r\n"
     "\tProfile Path:\t\t%16\r\n\tUser Workstations:\t%17\r\n\tPassword Last Set:\t%18\r\n"
     "\tAccount Expires:\t\t%19\r\n\tPrimary Group ID:\t%20\r\n\tAllowedToDelegateTo:\t%21\r\n"
     "\tOld UAC Value:\t\t%22\r\n\tNew UAC Value:\t\t%23\r\n\tUser Account Control:\t%24\r\n"
     "\tUser Parameters:\t%25\r\n\tSID History:\t\t%26\r\n\tLogon Hours:\t\t%27\r\n\r\n"
     "Additional Information:\r\n\tPrivileges:\t\t%9\r\n"},
    {4740, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4740,
     "TargetUserName=jsmith\nTargetDomainName=WIN-CLIENT07\n"
     "TargetSid=S-1-5-21-3457937927-2839227994-823803824-1001\n" MACHINE_SUBJECT_FIELDS,
     "A user account was locked out.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\nAccount That Was Locked Out:\r\n\tSecurity ID:\t\t%3\r\n\tAccount Name:\t\t%1\r\n\r\n"
     "Additional Information:\r\n\tCaller Computer Name:\t%2\r\n"},
    {4767, 0, 0, kUserAccountManagement, 0, kSeedAuditSuccess, 4767, TARGET_ACCOUNT_FIELDS "\n" SUBJECT_FIELDS,
     "A user account was unlocked.\r\n\r\n" SUBJECT_TEXT("4", "5", "6", "7")
     "\r\n" ACCOUNT_TEXT("Target Account", "3", "1", "2")},
    {4656, 1, 0, kFileSystem, 0, kSeedAuditSuccess, 4656,
     SUBJECT_FIELDS
     "\nObjectServer=Security\nObjectType=File\nObjectName=C:\\Data\\report.docx\nHandleId=0x0\n"
     "TransactionId={00000000-0000-0000-0000-000000000000}\nAccessList=%%1538\r\n\t\t\t\t%%4416\r\n\t\t\t\t\n"
     "AccessReason=-\nAccessMask=0x20001\nPrivilegeList=-\nRestrictedSidCount=0\n" PROCESS_FIELDS
     "\nResourceAttributes=-",
     "A handle to an object was requested.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nObject:\r\n\tObject Server:\t\t%5\r\n\tObject Type:\t\t%6\r\n\tObject Name:\t\t%7\r\n"
     "\tHandle ID:\t\t%8\r\n\tResource Attributes:\t%17\r\n\r\nProcess Information:\r\n\tProcess ID:\t\t%15\r\n"
     "\tProcess Name:\t\t%16\r\n\r\nAccess Request Information:\r\n\tTransaction ID:\t\t%9\r\n"
     "\tAccesses:\t\t%10\r\n\tAccess Reasons:\t\t%11\r\n\tAccess Mask:\t\t%12\r\n"
     "\tPrivileges Used for Access Check:\t%13\r\n\tRestricted SID Count:\t%14\r\n"},
    {4658, 0, 0, kFileSystem, 0, kSeedAuditSuccess, 4658,
     SUBJECT_FIELDS "\nObjectServer=Security\nHandleId=0x1a8\n" PROCESS_FIELDS,
     "The handle to an object was closed.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nObject:\r\n\tObject Server:\t\t%5\r\n\tHandle ID:\t\t%6\r\n\r\nProcess Information:\r\n"
     "\tProcess ID:\t\t%7\r\n\tProcess Name:\t\t%8\r\n"},
    {4660, 0, 0, kFileSystem, 0, kSeedAuditSuccess, 4660,
     SUBJECT_FIELDS "\nObjectServer=Security\nHandleId=0x1a8\n" PROCESS_FIELDS
     "\nTransactionId={00000000-0000-0000-0000-000000000000}",
     "An object was deleted.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nObject:\r\n\tObject Server:\t%5\r\n\tHandle ID:\t%6\r\n\r\nProcess Information:\r\n"
     "\tProcess ID:\t%7\r\n\tProcess Name:\t%8\r\n"},
    {4663, 1, 0, kFileSystem, 0, kSeedAuditSuccess, 4663,
     SUBJECT_FIELDS
     "\nObjectServer=Security\nObjectType=File\nObjectName=C:\\Data\\report.docx\nHandleId=0x1a8\n"
     "AccessList=%%4417\r\n\t\t\t\t\nAccessMask=0x2\n" PROCESS_FIELDS "\nResourceAttributes=-",
     "An attempt was made to access an object.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nObject:\r\n\tObject Server:\t\t%5\r\n\tObject Type:\t\t%6\r\n\tObject Name:\t\t%7\r\n"
     "\tHandle ID:\t\t%8\r\n\tResource Attributes:\t%13\r\n\r\nProcess Information:\r\n\tProcess ID:\t\t%11\r\n"
     "\tProcess Name:\t\t%12\r\n\r\nAccess Request Information:\r\n\tAccesses:\t\t%9\r\n"
     "\tAccess Mask:\t\t%10\r\n"},
    {4670, 0, 0, kAuthorizationPolicyChange, 0, kSeedAuditSuccess, 4670,
     SUBJECT_FIELDS
     "\nObjectServer=Security\nObjectType=File\nObjectName=C:\\Data\\report.docx\nHandleId=0x1a8\n"
     "OldSd=D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)\nNewSd=D:ARAI(A;;FA;;;SY)(A;;FA;;;BA)\n" PROCESS_FIELDS,
     "Permissions on an object were changed.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nObject:\r\n\tObject Server:\t%5\r\n\tObject Type:\t%6\r\n\tObject Name:\t%7\r\n\tHandle ID:\t%8\r\n"
     "\r\nProcess:\r\n\tProcess ID:\t%11\r\n\tProcess Name:\t%12\r\n\r\nPermissions Change:\r\n"
     "\tOriginal Security Descriptor:\t%9\r\n\tNew Security Descriptor:\t%10\r\n"},
    {6416, 0, 0, kPlugAndPlay, 0, kSeedAuditSuccess, 6416,
     MACHINE_SUBJECT_FIELDS
     "\nDeviceId=USB\\VID_0781&PID_5581\\4C530001230614116442\nDeviceDescription=USB Mass Storage Device\n"
     "ClassId={36fc9e60-c465-11cf-8056-444553540000}\nClassName=USB\nVendorIds=USB\\VID_0781&PID_5581&REV_0100\r\n"
     "\t\tUSB\\VID_0781&PID_5581\r\n\nCompatibleIds=USB\\Class_08&SubClass_06&Prot_50\r\n\t\tUSB\\Class_08\r\n\n"
     "LocationInformation=Port_#0002.Hub_#0001",
     "A new external device was recognized by the system.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nDevice ID:\t%5\r\n\r\nDevice Name:\t%6\r\n\r\nClass ID:\t%7\r\n\r\nClass Name:\t%8\r\n\r\n"
     "Vendor IDs:\r\n\t%9\r\n\r\nCompatible IDs:\r\n\t%10\r\n\r\nLocation Information:\t%11\r\n"},
    {4673, 0, 0, kSensitivePrivilegeUse, 0, kSeedAuditSuccess, 4673,
     SUBJECT_FIELDS "\nObjectServer=Security\nService=-\nPrivilegeList=SeSecurityPrivilege\n" PROCESS_FIELDS,
     "A privileged service was called.\r\n\r\n" SUBJECT_TEXT("1", "2", "3", "4")
     "\r\nService:\r\n\tServer:\t%5\r\n\tService Name:\t%6\r\n\r\nProcess:\r\n\tProcess ID:\t%8\r\n"
     "\tProcess Name:\t%9\r\n\r\nService Request Information:\r\n\tPrivileges:\t\t%7\r\n"},
    {4776, 0, 0, kCredentialValidation, 0, kSeedAuditSuccess, 4776,
     "PackageName=MICROSOFT_AUTHENTICATION_PACKAGE_V1_0\nTargetUserName=Administrator\nWorkstation=WIN-SRV01\n"
     "Status=0x0",
     "The computer attempted to validate the credentials for an account.\r\n\r\n"
     "Authentication Package:\t%1\r\nLogon Account:\t%2\r\nSource Workstation:\t%3\r\nError Code:\t%4\r\n"},
};

#undef SUBJECT_FIELDS
#undef MACHINE_SUBJECT_FIELDS
#undef TARGET_ACCOUNT_FIELDS
#undef GROUP_TARGET_FIELDS
#undef MEMBER_FIELDS
#undef PROCESS_FIELDS
#undef SUBJECT_TEXT
#undef ACCOUNT_TEXT

// The parameter strings the security events refer to as "%%<number>".
constexpr SeedText kSecurityParameters[] = {
    {1537, "DELETE"},
    {1538, "READ_CONTROL"},
    {1539, "WRITE_DAC"},
    {1540, "WRITE_OWNER"},
    {1541, "SYNCHRONIZE"},
    {1542, "ACCESS_SYS_SEC"},
    {1793, "<value not set>"},
    {1794, "<never>"},
    {1797, "All"},
    {1832, "Identification"},
    {1833, "Impersonation"},
    {1840, "Delegation"},
    {1842, "Yes"},
    {1843, "No"},
    {1936, "TokenElevationTypeDefault (1)"},
    {1937, "TokenElevationTypeFull (2)"},
    {1938, "TokenElevationTypeLimited (3)"},
    {2048, "Account Enabled"},
    {2080, "Account Disabled"},
    {2082, "'Password Not Required' - Enabled"},
    {2084, "'Normal Account' - Enabled"},
    {2089, "'Don't Expire Password' - Enabled"},
    {2313, "Unknown user name or bad password."},
    {4416, "ReadData (or ListDirectory)"},
    {4417, "WriteData (or AddFile)"},
    {4418, "AppendData (or AddSubdirectory or CreatePipeInstance)"},
    {4419, "ReadEA"},
    {4420, "WriteEA"},
    {4421, "Execute/Traverse"},
    {4422, "DeleteChild"},
    {4423, "ReadAttributes"},
    {4424, "WriteAttributes"},
    {8274, "Object Access"},
    {8449, "Success Added"},
    {8451, "Failure Added"},
    {12800, "File System"},
};

// The event-log service's own records.
constexpr SeedEvent kEventLogEvents[] = {
    {1102, 0, 4, 104, 0, 0x4020000000000000ull, 1102,
     "SubjectUserSid=S-1-5-21-3457937927-2839227994-823803824-500\nSubjectUserName=Administrator\n"
     "SubjectDomainName=WIN-SRV01\nSubjectLogonId=0x3e7c4",
     "The audit log was cleared.\r\nSubject:\r\n\tSecurity ID:\t%1\r\n\tAccount Name:\t%2\r\n"
     "\tDomain Name:\t%3\r\n\tLogon ID:\t%4\r\n",
     "Security"},
    {104, 0, 4, 104, 0, 0x8000000000000000ull, 104,
     "SubjectUserName=Administrator\nSubjectDomainName=WIN-SRV01\nChannel=Application\nBackupPath=",
     "The %3 log file was cleared.\r\n"},
};
// The second value isn't the task number, as it is in kSecurityTasks: 0x10068 is 0x10000 plus 104
// (0x68). That keeps the task's name apart from event 104, whose row has plain 104 as its seventh
// value. Both rows of kEventLogEvents carry task 104, so this one name serves the two of them.
constexpr SeedTask kEventLogTasks[] = {{104, 0x10068, "Log clear"}};

// The seventh value isn't the bare event number here: 0x40001B7C is 0x40000000 plus 0x1B7C, which
// is 7036, and 0x40001B85 is the same over 7045. The two forms in a row have to agree. The task is
// 0 in both rows, in step with the empty task list this publisher gets in kSeedPublishers. With
// param1 and param2 put into %1 and %2, the first sample reads "The Windows Update service entered
// the running state."
constexpr SeedEvent kServiceControlEvents[] = {
    {7036, 0, 4, 0, 0, 0x8080000000000000ull, 0x40001B7C, "param1=Windows Update\nparam2=running",
     "The %1 service entered the %2 state.\r\n"},
    {7045, 0, 4, 0, 0, 0x8080000000000000ull, 0x40001B85,
     "ServiceName=Example Service\nImagePath=C:\\Program Files\\Example\\service.exe\nServiceType=user mode service\n"
     "StartType=auto start\nAccountName=LocalSystem",
     "A service was installed in the system.\r\n\r\nService Name:  %1\r\nService File Name:  %2\r\n"
     "Service Type:  %3\r\nService Start Type:  %4\r\nService Account:  %5\r\n"},
};

// The two module paths stand side by side as plain strings, so swapping them would still compile.
// The second path of the security row is the one that kSeedModules lists. After the paths comes
// the log, then the events and tasks from the tables above. An event can name a log of its own:
// the 1102 row ends with "Security", though its publisher is entered under System, while event 104
// names none.
constexpr SeedPublisher kSeedPublishers[] = {
    {"Microsoft-Windows-Security-Auditing", "{54849625-5478-4994-a5ba-3e3b0328c30d}",
     "C:\\Windows\\System32\\adtschema.dll", "C:\\Windows\\System32\\msobjs.dll", "Security", kSecurityEvents,
     kSecurityTasks},
    {"Microsoft-Windows-Eventlog", "{fc65ddd8-d6ef-4962-83d5-6e5cfe9ce148}", "C:\\Windows\\System32\\wevtsvc.dll", "",
     "System", kEventLogEvents, kEventLogTasks},
    {"Service Control Manager", "{555908d1-a6d7-4695-8e1e-26931d2012f4}", "C:\\Windows\\System32\\services.exe", "",
     "System", kServiceControlEvents, {}},
};

// Gives the %%number strings a module to belong to. The path has to stay the same text as in the
// security row of kSeedPublishers, or the strings and the events that use them come apart.
// FailureReason=%%2313 in event 4625, for example, leads to "Unknown user name or bad password."
// Each %%number in the seeded field lists has an entry in kSecurityParameters, and a new one needs
// a row there as well.
constexpr SeedModule kSeedModules[] = {
    {"C:\\Windows\\System32\\msobjs.dll", kSecurityParameters},
};

}  // namespace

// The span points at the array itself and copies nothing. The array has static storage, so the
// view stays valid for the whole run, and the length comes from the array's type, so a new row is
// included without a change here.
std::span<const SeedModule> seedModules() { return kSeedModules; }

// The event and task tables have internal linkage, so code elsewhere reaches them through the rows
// returned here and not by name.
std::span<const SeedPublisher> seedPublishers() { return kSeedPublishers; }

}  // namespace win::sim::messages
