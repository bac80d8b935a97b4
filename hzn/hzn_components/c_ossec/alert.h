/*
 * Declares the record tree of one alert and, beside each struct, the KX_JSON table that ties its
 * members to their keys. TAlert is the root and holds its sections by value, so a nested struct
 * has to be defined before the one that contains it. AlertDecode fills the whole tree from one
 * line and AlertEncode turns it back into text, both guided by the same tables. Most values stay
 * text even where they look like numbers, so they are written back as they were read, and a caller
 * that wants to calculate with them has to convert them first.
 */
#pragma once
// One OSSEC alert as the alert log holds it (one JSON object per line), with the product's
// additions: the Is_waf/Is_hids flags, the block facts under "web", and the reporter and display
// fields at the end. Reading goes through the shared JSON layer: keys match exactly or else
// regardless of case, unknown keys are ignored, a value of the wrong type is reported while the
// other members are still filled, and invalid UTF-8 (a binary full_log) reads as U+FFFD.
// Writing leaves out the members marked kOmitEmpty when empty and always writes nested records.
// Plain records; AlertDecode and AlertEncode keep no state and may run from several tasks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx/json.h"

namespace c_ossec {

using kx::json::kOmitEmpty;

// The flags have no kOmitEmpty, so all three are written even when false, and a reader of the
// output can rely on finding them.
struct TAlertWeb {
  bool RuleBlocked = false;
  bool AlertBlocked = false;
  bool IPDisallowed = false;
};
// The table is all the JSON layer knows of a struct. A member without an entry is neither read nor
// written, and AlertDecode does not empty it either.
KX_JSON(TAlertWeb, KX_FIELD(RuleBlocked, "rule_blocked"),
        KX_FIELD(AlertBlocked, "alert_blocked"), KX_FIELD(IPDisallowed, "ip_disallowed"))

struct TAlertRule {
  // A real number, unlike the level of a Windows event: "level":7 is read, while "level":"7" is
  // reported as a type error. It is written even when 0.
  int64_t Level = 0;
  std::string Description;
  // An empty list is left out on writing, so "groups":[] and a missing key look the same after a
  // round trip.
  std::vector<std::string> Groups;
  std::string Comment;
  // Text, and without kOmitEmpty, so the key "id" is written even for a rule without an id.
  std::string Id;
  std::vector<std::string> PCI_DSS;
  std::vector<std::string> GPG13;
  std::vector<std::string> GDPR;
  int64_t FiredTimes = 0;
  bool Mail = false;
};
KX_JSON(TAlertRule, KX_FIELD(Level, "level"), KX_FIELD(Description, "description", kOmitEmpty),
        KX_FIELD(Groups, "groups", kOmitEmpty), KX_FIELD(Comment, "comment", kOmitEmpty),
        KX_FIELD(Id, "id"), KX_FIELD(PCI_DSS, "pci_dss", kOmitEmpty),
        KX_FIELD(GPG13, "gpg13", kOmitEmpty), KX_FIELD(GDPR, "gdpr", kOmitEmpty),
        KX_FIELD(FiredTimes, "firedtimes", kOmitEmpty), KX_FIELD(Mail, "mail", kOmitEmpty))

struct TAlertAgent {
  // Text, so leading zeros survive: "001" stays "001". The three agent members are written even
  // when empty, so an alert without an agent gives "agent":{"id":"","name":"","ip":""}.
  std::string Id;
  std::string Name;
  std::string Ip;
};
KX_JSON(TAlertAgent, KX_FIELD(Id, "id"), KX_FIELD(Name, "name"), KX_FIELD(Ip, "ip"))

struct TAlertManager {
  // Left out when empty, but the record around it is still written, as "manager":{}.
  std::string Name;
};
KX_JSON(TAlertManager, KX_FIELD(Name, "name", kOmitEmpty))

struct TAlertFile {
  // A flat path and checksum pair of its own, apart from the similar members of TAlertSyscheck.
  // Decoding copies nothing between the two, so a reader has to look in the place its alert source
  // fills.
  std::string Path;
  std::string Md5_before;
  std::string Md5_after;
};
KX_JSON(TAlertFile, KX_FIELD(Path, "path", kOmitEmpty),
        KX_FIELD(Md5_before, "md5_before", kOmitEmpty),
        KX_FIELD(Md5_after, "md5_after", kOmitEmpty))

// An id and a name, the shape of the audit's user, group, login and effective user.
struct TAlertAuditName {
  // Four members of TAlertAudit share this shape, so a change to a key here changes four JSON
  // objects at once.
  std::string Id;
  std::string Name;
};
KX_JSON(TAlertAuditName, KX_FIELD(Id, "id", kOmitEmpty), KX_FIELD(Name, "name", kOmitEmpty))

struct TAlertAuditProcess {
  // The process id and the parent's id in PPID are both text.
  std::string Id;
  std::string Name;
  std::string Cwd;
  std::string ParentName;
  std::string ParentCwd;
  std::string PPID;
};
KX_JSON(TAlertAuditProcess, KX_FIELD(Id, "id", kOmitEmpty), KX_FIELD(Name, "name", kOmitEmpty),
        KX_FIELD(Cwd, "cwd", kOmitEmpty), KX_FIELD(ParentName, "parent_name", kOmitEmpty),
        KX_FIELD(ParentCwd, "parent_cwd", kOmitEmpty), KX_FIELD(PPID, "ppid", kOmitEmpty))

struct TAlertAudit {
  // None of the five sections is optional on writing: an empty audit still comes out as five empty
  // objects.
  TAlertAuditName User;
  TAlertAuditProcess Process;
  TAlertAuditName Group;
  TAlertAuditName LoginUser;
  TAlertAuditName EffectiveUser;
};
KX_JSON(TAlertAudit, KX_FIELD(User, "user"), KX_FIELD(Process, "process"),
        KX_FIELD(Group, "group"), KX_FIELD(LoginUser, "login_user"),
        KX_FIELD(EffectiveUser, "effective_user"))

struct TAlertSyscheck {
  std::string Mode;
  std::string Path;
  // Text, like the owner ids and the modification time below; a bare JSON number in one of them is
  // reported as a type error.
  std::string SizeAfter;
  std::string PermAfter;
  std::string UIDAfter;
  std::string GIDAfter;
  std::string MD5Before;
  std::string MD5After;
  std::string SHA1Before;
  std::string SHA1After;
  std::string UnameAfter;
  std::string GnameAfter;
  std::string Mtime_after;
  // The one numeric member of this record.
  int64_t Inode_after = 0;
  std::string Diff;
  // Written even when nothing was audited, so the "syscheck" object always contains at least
  // "audit".
  TAlertAudit Audit;
};
KX_JSON(TAlertSyscheck, KX_FIELD(Mode, "mode", kOmitEmpty), KX_FIELD(Path, "path", kOmitEmpty),
        KX_FIELD(SizeAfter, "size_after", kOmitEmpty),
        KX_FIELD(PermAfter, "perm_after", kOmitEmpty),
        KX_FIELD(UIDAfter, "uid_after", kOmitEmpty), KX_FIELD(GIDAfter, "gid_after", kOmitEmpty),
        KX_FIELD(MD5Before, "md5_before", kOmitEmpty),
        KX_FIELD(MD5After, "md5_after", kOmitEmpty),
        KX_FIELD(SHA1Before, "sha1_before", kOmitEmpty),
        KX_FIELD(SHA1After, "sha1_after", kOmitEmpty),
        KX_FIELD(UnameAfter, "uname_after", kOmitEmpty),
        KX_FIELD(GnameAfter, "gname_after", kOmitEmpty),
        KX_FIELD(Mtime_after, "mtime_after", kOmitEmpty),
        KX_FIELD(Inode_after, "inode_after", kOmitEmpty), KX_FIELD(Diff, "diff", kOmitEmpty),
        KX_FIELD(Audit, "audit"))

struct TAlertWaf {
  // All members are left out when empty, so an alert without firewall data carries just "waf":{}.
  std::string Rule_id;
  std::string Dest_host;
  // Text, as is Rules_line, so comparing it with a status code means comparing strings or
  // converting first.
  std::string Http_response;
  std::string Audit_log;
  std::string Rules_file;
  std::string Rules_line;
  std::string Rule_description;
};
KX_JSON(TAlertWaf, KX_FIELD(Rule_id, "rule_id", kOmitEmpty),
        KX_FIELD(Dest_host, "dest_host", kOmitEmpty),
        KX_FIELD(Http_response, "http_response", kOmitEmpty),
        KX_FIELD(Audit_log, "audit_log", kOmitEmpty),
        KX_FIELD(Rules_file, "rules_file", kOmitEmpty),
        KX_FIELD(Rules_line, "rules_line", kOmitEmpty),
        KX_FIELD(Rule_description, "rule_description", kOmitEmpty))

struct TAlertMalware {
  // The key is "scanid" here but "scan_id" in TAlertSca. Matching regardless of case does not
  // bridge the underscore, so the two spellings are not interchangeable.
  std::string ScanId;
};
KX_JSON(TAlertMalware, KX_FIELD(ScanId, "scanid", kOmitEmpty))

// A record that holds only an id (the OpenSCAP benchmark and OVAL definition).
struct TAlertIdOnly {
  std::string Id;
};
KX_JSON(TAlertIdOnly, KX_FIELD(Id, "id", kOmitEmpty))

struct TAlertOscapProfile {
  std::string Id;
  std::string Title;
};
KX_JSON(TAlertOscapProfile, KX_FIELD(Id, "id", kOmitEmpty), KX_FIELD(Title, "title", kOmitEmpty))

struct TAlertOscapScan {
  std::string Id;
  std::string Content;
  // Kept as text so that the decimals are written back exactly as they were read, with no rounding
  // through a floating-point number.
  std::string Score;
  TAlertIdOnly Benchmark;
  TAlertOscapProfile Profile;
};
KX_JSON(TAlertOscapScan, KX_FIELD(Id, "id", kOmitEmpty), KX_FIELD(Content, "content", kOmitEmpty),
        KX_FIELD(Score, "score", kOmitEmpty), KX_FIELD(Benchmark, "benchmark"),
        KX_FIELD(Profile, "profile"))

struct TAlertOscapCheck {
  std::string Title;
  std::string Id;
  std::string Result;
  std::string Severity;
  std::string Description;
  std::string Rationale;
  // One string, not a list; a JSON array here would be a type error.
  std::string References;
  std::string Identifiers;
  TAlertIdOnly Oval;
};
KX_JSON(TAlertOscapCheck, KX_FIELD(Title, "title", kOmitEmpty), KX_FIELD(Id, "id", kOmitEmpty),
        KX_FIELD(Result, "result", kOmitEmpty), KX_FIELD(Severity, "severity", kOmitEmpty),
        KX_FIELD(Description, "description", kOmitEmpty),
        KX_FIELD(Rationale, "rationale", kOmitEmpty),
        KX_FIELD(References, "references", kOmitEmpty),
        KX_FIELD(Identifiers, "identifiers", kOmitEmpty), KX_FIELD(Oval, "oval"))

struct TAlertOscap {
  TAlertOscapScan Scan;
  TAlertOscapCheck Check;
};
KX_JSON(TAlertOscap, KX_FIELD(Scan, "scan"), KX_FIELD(Check, "check"))

struct TAlertCvssVector {
  std::string AttackVector;
  std::string AccessComplexity;
  std::string Authentication;
  std::string ConfidentialityImpact;
  std::string IntegrityImpact;
  // The key is plain "availability", without the "_impact" that the two members before it carry.
  std::string Availability;
};
KX_JSON(TAlertCvssVector, KX_FIELD(AttackVector, "attack_vector", kOmitEmpty),
        KX_FIELD(AccessComplexity, "access_complexity", kOmitEmpty),
        KX_FIELD(Authentication, "authentication", kOmitEmpty),
        KX_FIELD(ConfidentialityImpact, "confidentiality_impact", kOmitEmpty),
        KX_FIELD(IntegrityImpact, "integrity_impact", kOmitEmpty),
        KX_FIELD(Availability, "availability", kOmitEmpty))

struct TAlertCvss2 {
  // Text such as "7.5"; a bare 7.5 in the line is reported as a type error.
  std::string BaseScore;
  TAlertCvssVector Vector;
};
KX_JSON(TAlertCvss2, KX_FIELD(BaseScore, "base_score", kOmitEmpty), KX_FIELD(Vector, "vector"))

struct TAlertCvss3 {
  // Only the score is kept for this version. A vector under "cvss3" is an unknown key: it is
  // ignored on reading and so is missing when the alert is written again.
  std::string BaseScore;
};
KX_JSON(TAlertCvss3, KX_FIELD(BaseScore, "base_score", kOmitEmpty))

struct TAlertCvss {
  TAlertCvss2 Cvss2;
  TAlertCvss3 Cvss3;
};
KX_JSON(TAlertCvss, KX_FIELD(Cvss2, "cvss2"), KX_FIELD(Cvss3, "cvss3"))

struct TAlertPackage {
  std::string Name;
  std::string Version;
  std::string Architecture;
  std::string GeneratedCPE;
  std::string Condition;
};
KX_JSON(TAlertPackage, KX_FIELD(Name, "name", kOmitEmpty),
        KX_FIELD(Version, "version", kOmitEmpty),
        KX_FIELD(Architecture, "architecture", kOmitEmpty),
        KX_FIELD(GeneratedCPE, "generated_cpe", kOmitEmpty),
        KX_FIELD(Condition, "condition", kOmitEmpty))

struct TAlertVulnerability {
  std::string Cve;
  std::string Title;
  std::string Severity;
  std::string Published;
  std::string State;
  // A single string even if it names several advisories; the record does not split it.
  std::string Advisories;
  std::string CweReference;
  std::string BugzillaReference;
  std::string Reference;
  TAlertCvss Cvss;
  TAlertPackage Package;
};
KX_JSON(TAlertVulnerability, KX_FIELD(Cve, "cve", kOmitEmpty),
        KX_FIELD(Title, "title", kOmitEmpty), KX_FIELD(Severity, "severity", kOmitEmpty),
        KX_FIELD(Published, "published", kOmitEmpty), KX_FIELD(State, "state", kOmitEmpty),
        KX_FIELD(Advisories, "advisories", kOmitEmpty),
        KX_FIELD(CweReference, "cwe_reference", kOmitEmpty),
        KX_FIELD(BugzillaReference, "bugzilla_reference", kOmitEmpty),
        KX_FIELD(Reference, "reference", kOmitEmpty), KX_FIELD(Cvss, "cvss"),
        KX_FIELD(Package, "package"))

struct TAlertScaCheck {
  std::string Id;
  std::string Title;
  std::string Description;
  std::string Rationale;
  std::string Remediation;
  std::string References;
  // A list here, while TAlertSca::File, one level up, is a single string under the same key
  // "file". Swapping the two types would turn valid alerts into type errors.
  std::vector<std::string> File;
  std::string Result;
  std::vector<std::string> Directory;
};
KX_JSON(TAlertScaCheck, KX_FIELD(Id, "id", kOmitEmpty), KX_FIELD(Title, "title", kOmitEmpty),
        KX_FIELD(Description, "description", kOmitEmpty),
        KX_FIELD(Rationale, "rationale", kOmitEmpty),
        KX_FIELD(Remediation, "remediation", kOmitEmpty),
        KX_FIELD(References, "references", kOmitEmpty), KX_FIELD(File, "file", kOmitEmpty),
        KX_FIELD(Result, "result", kOmitEmpty), KX_FIELD(Directory, "directory", kOmitEmpty))

struct TAlertSca {
  std::string Type;
  std::string ScanId;
  std::string Policy;
  std::string Description;
  std::string PolicyId;
  // The counts from here to TotalChecks, and the score, are text: "9" sorts after "10" unless they
  // are converted.
  std::string Passed;
  std::string Failed;
  std::string Invalid;
  std::string TotalChecks;
  std::string Score;
  std::string File;
  TAlertScaCheck Check;
};
KX_JSON(TAlertSca, KX_FIELD(Type, "type", kOmitEmpty), KX_FIELD(ScanId, "scan_id", kOmitEmpty),
        KX_FIELD(Policy, "policy", kOmitEmpty), KX_FIELD(Description, "description", kOmitEmpty),
        KX_FIELD(PolicyId, "policy_id", kOmitEmpty), KX_FIELD(Passed, "passed", kOmitEmpty),
        KX_FIELD(Failed, "failed", kOmitEmpty), KX_FIELD(Invalid, "invalid", kOmitEmpty),
        KX_FIELD(TotalChecks, "total_checks", kOmitEmpty), KX_FIELD(Score, "score", kOmitEmpty),
        KX_FIELD(File, "file", kOmitEmpty), KX_FIELD(Check, "check"))

struct TAlertWinSystem {
  // The Windows records use keys in camel case, unlike the underscored keys of most other
  // sections. The spelling in the table decides what is written, while reading accepts any case.
  std::string ProviderName;
  std::string ProviderGuid;
  std::string EventID;
  std::string Version;
  std::string Level;
  std::string Task;
  // Written as "opcode", all in lower case, although the member name suggests otherwise.
  std::string OpCode;
  std::string Keywords;
  std::string SystemTime;
  std::string EventRecordID;
  std::string ProcessID;
  std::string ThreadID;
  std::string Channel;
  std::string Computer;
  std::string SeverityValue;
  std::string Message;
};
KX_JSON(TAlertWinSystem, KX_FIELD(ProviderName, "providerName", kOmitEmpty),
        KX_FIELD(ProviderGuid, "providerGuid", kOmitEmpty),
        KX_FIELD(EventID, "eventID", kOmitEmpty), KX_FIELD(Version, "version", kOmitEmpty),
        KX_FIELD(Level, "level", kOmitEmpty), KX_FIELD(Task, "task", kOmitEmpty),
        KX_FIELD(OpCode, "opcode", kOmitEmpty), KX_FIELD(Keywords, "keywords", kOmitEmpty),
        KX_FIELD(SystemTime, "systemTime", kOmitEmpty),
        KX_FIELD(EventRecordID, "eventRecordID", kOmitEmpty),
        KX_FIELD(ProcessID, "processID", kOmitEmpty), KX_FIELD(ThreadID, "threadID", kOmitEmpty),
        KX_FIELD(Channel, "channel", kOmitEmpty), KX_FIELD(Computer, "computer", kOmitEmpty),
        KX_FIELD(SeverityValue, "severityValue", kOmitEmpty),
        KX_FIELD(Message, "message", kOmitEmpty))

struct TAlertWinEventData {
  std::string SubjectUserSid;
  std::string SubjectUserName;
  std::string SubjectDomainName;
  std::string SubjectLogonId;
  std::string TargetUserSid;
  std::string TargetDomainName;
  std::string FailureReason;
  std::string SubStatus;
  std::string LogonProcessName;
  std::string AuthenticationPackageName;
  std::string WorkstationName;
  std::string KeyLength;
  // Written as "processId", whereas TAlertWinSystem writes "processID". The two differ only in
  // case, which would make them collide in one record; they are kept apart by their parent
  // objects.
  std::string ProcessId;
  std::string ProcessName;
  std::string TargetUserName;
  std::string Status;
  std::string TargetSid;
  std::string ServiceName;
  std::string TicketOptions;
  std::string PreAuthType;
  std::string IPAddress;
  std::string IPPort;
  std::string LogonType;
};
KX_JSON(TAlertWinEventData, KX_FIELD(SubjectUserSid, "subjectUserSid", kOmitEmpty),
        KX_FIELD(SubjectUserName, "subjectUserName", kOmitEmpty),
        KX_FIELD(SubjectDomainName, "subjectDomainName", kOmitEmpty),
        KX_FIELD(SubjectLogonId, "subjectLogonId", kOmitEmpty),
        KX_FIELD(TargetUserSid, "targetUserSid", kOmitEmpty),
        KX_FIELD(TargetDomainName, "targetDomainName", kOmitEmpty),
        KX_FIELD(FailureReason, "failureReason", kOmitEmpty),
        KX_FIELD(SubStatus, "subStatus", kOmitEmpty),
        KX_FIELD(LogonProcessName, "logonProcessName", kOmitEmpty),
        KX_FIELD(AuthenticationPackageName, "authenticationPackageName", kOmitEmpty),
        KX_FIELD(WorkstationName, "workstationName", kOmitEmpty),
        KX_FIELD(KeyLength, "keyLength", kOmitEmpty), KX_FIELD(ProcessId, "processId", kOmitEmpty),
        KX_FIELD(ProcessName, "processName", kOmitEmpty),
        KX_FIELD(TargetUserName, "targetUserName", kOmitEmpty),
        KX_FIELD(Status, "status", kOmitEmpty), KX_FIELD(TargetSid, "targetSid", kOmitEmpty),
        KX_FIELD(ServiceName, "serviceName", kOmitEmpty),
        KX_FIELD(TicketOptions, "ticketOptions", kOmitEmpty),
        KX_FIELD(PreAuthType, "preAuthType", kOmitEmpty),
        KX_FIELD(IPAddress, "ipAddress", kOmitEmpty), KX_FIELD(IPPort, "ipPort", kOmitEmpty),
        KX_FIELD(LogonType, "logonType", kOmitEmpty))

struct TAlertWin {
  TAlertWinSystem System;
  // Written as "eventdata". An input key "eventData" is matched too, but comes out in the table's
  // spelling.
  TAlertWinEventData EventData;
};
KX_JSON(TAlertWin, KX_FIELD(System, "system"), KX_FIELD(EventData, "eventdata"))

struct TAlertData {
  // The same key "srcip" also exists at the top level of the alert. Each is filled only from its
  // own place, and AlertDecode does not copy one to the other, so a reader that wants the address
  // may have to check both.
  std::string Src_ip;
  std::string Srcgeoip;
  std::string SrcUser;
  std::string DstUser;
  std::string Id;
  std::string Status;
  std::string ExtraData;
  std::string SystemName;
  // The member is called TypeString but its key is "type".
  std::string TypeString;
  std::string SecurityId;
  std::string AccountName;
  std::string AccountDomain;
  std::string Filename;
  std::string Virus;
  // This section and the four below are written even when empty, so every encoded alert carries
  // the whole skeleton under "data".
  TAlertMalware Malware;
  TAlertOscap Oscap;
  TAlertVulnerability Vulnerability;
  TAlertSca Sca;
  TAlertWin Win;
};
KX_JSON(TAlertData, KX_FIELD(Src_ip, "srcip", kOmitEmpty),
        KX_FIELD(Srcgeoip, "srcgeoip", kOmitEmpty), KX_FIELD(SrcUser, "srcuser", kOmitEmpty),
        KX_FIELD(DstUser, "dstuser", kOmitEmpty), KX_FIELD(Id, "id", kOmitEmpty),
        KX_FIELD(Status, "status", kOmitEmpty), KX_FIELD(ExtraData, "extra_data", kOmitEmpty),
        KX_FIELD(SystemName, "system_name", kOmitEmpty),
        KX_FIELD(TypeString, "type", kOmitEmpty),
        KX_FIELD(SecurityId, "security_id", kOmitEmpty),
        KX_FIELD(AccountName, "account_name", kOmitEmpty),
        KX_FIELD(AccountDomain, "account_domain", kOmitEmpty),
        KX_FIELD(Filename, "filename", kOmitEmpty), KX_FIELD(Virus, "virus", kOmitEmpty),
        KX_FIELD(Malware, "malware"), KX_FIELD(Oscap, "oscap"),
        KX_FIELD(Vulnerability, "vulnerability"), KX_FIELD(Sca, "sca"), KX_FIELD(Win, "win"))

struct TAlert {
  // A line that lacks these two flags reads as false for both; on writing they are put out either
  // way.
  bool Is_waf = false;
  bool Is_hids = false;
  // Kept as the text of the line and not parsed, so its format and time zone come back unchanged.
  std::string Timestamp;
  // The alert's own id, not to be mixed up with Rule.Id, Agent.Id or Data.Id, which share the key
  // name in their own objects.
  std::string Id;
  TAlertWeb HznWeb;
  TAlertRule Rule;
  TAlertAgent Agent;
  TAlertManager Manager;
  TAlertFile File;
  TAlertSyscheck Syscheck;
  std::string Location;
  // Bytes that are not valid UTF-8 are already replaced when this is read, so encoding the alert
  // again does not restore the original log line.
  std::string Full_log;
  std::string Src_ip;
  std::string Srcgeoip;
  // The only top-level member marked kOmitEmpty; its neighbours are written even when empty.
  std::string User;
  TAlertWaf Waf;
  TAlertData Data;
  // Set by the alert parsers; never read from or written to JSON. The only member outside the
  // JSON form: AlertDecode empties it by name.
  bool IsReallyLocal = false;
  // Part of the JSON form, so AlertDecode empties or overwrites it. Code that sets it on a record
  // has to do so after decoding, not before.
  std::string ReporterIp;
  std::string UIDisplayType;   // "hub", "agent" or "agentless"
};
// A new member of TAlert needs an entry here, or else a line in AlertDecode that empties it as is
// done for IsReallyLocal. With neither, a record reused for a stream would carry the value of one
// alert into the next.
KX_JSON(TAlert, KX_FIELD(Is_waf, "is_waf"), KX_FIELD(Is_hids, "is_hids"),
        KX_FIELD(Timestamp, "timestamp"), KX_FIELD(Id, "id"), KX_FIELD(HznWeb, "web"),
        KX_FIELD(Rule, "rule"), KX_FIELD(Agent, "agent"), KX_FIELD(Manager, "manager"),
        KX_FIELD(File, "file"), KX_FIELD(Syscheck, "syscheck"), KX_FIELD(Location, "location"),
        KX_FIELD(Full_log, "full_log"), KX_FIELD(Src_ip, "srcip"),
        KX_FIELD(Srcgeoip, "srcgeoip"), KX_FIELD(User, "user", kOmitEmpty),
        KX_FIELD(Waf, "waf"), KX_FIELD(Data, "data"), KX_FIELD(ReporterIp, "reporter_ip"),
        KX_FIELD(UIDisplayType, "ui_display_type"))

// Reads one alert line into `out`, which is emptied first: members the line does not name stay
// empty whatever `out` held before, so a reader can reuse one record for a whole stream and stop
// allocating once it has seen the longest values. A line that does not parse leaves `out` empty
// and returns the syntax error; a type error fills what it can and is returned.
kx::Error AlertDecode(std::string_view line, TAlert& out);
// The alert's JSON form, compact, without a line end.
std::string AlertEncode(const TAlert& alert);

}  // namespace c_ossec
