// "record.xml" in the program folder: the named server records of the
// settings dialog. Root element Quenda, one Record per saved server with
// the children Name, Ip+Port, UserName, Password, Server, Port,
// ChannelCount and DefaultChannel, one tag pair per line, CR LF; the
// password is stored only in its protected form.
//
// The file is opened, changed and saved within one call; nothing is kept
// between calls. Saving writes a new file and renames it over the old one
// (mode 0600, as it holds the protected passwords), always in UTF-8 without
// a byte-order mark: a file read in another encoding (UTF-16 with its mark,
// or one its declaration names) is written back in UTF-8, its declaration
// then naming UTF-8. A file that cannot be read as a record file (not
// well-formed, also one with bytes that are not text in its encoding, such
// as Latin-1 letters in a file without a declaration, which is UTF-8; or no
// file at all) is moved aside whole before a new one is made, under the
// first free name of "record.xml.bad", "record.xml.bad.1",
// "record.xml.bad.2" ...: a copy kept earlier is never replaced.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::viewer {

// The element that keeps "server:port". A '+' cannot stand in an XML name,
// so it is written with '-' and every XML reader can read the file.
constexpr char16_t kIpPortTag[] = u"Ip-Port";

// The record file's host path.
std::string RecordFilePath();

// One record's fields as the dialog shows them (the password in clear).
struct ServerRecord {
  std::u16string name;
  std::u16string ip_port;
  std::u16string user;
  std::u16string password;
  std::u16string server;
  std::u16string port;
  std::u16string channel_count;
  std::u16string default_channel;
  // Which of the children the file held; a missing one leaves its field
  // empty.
  bool has_user = false, has_password = false, has_server = false, has_port = false, has_channel_count = false,
       has_default_channel = false;
};

// The Name of every Record in document order; empty when the file is
// missing or not well-formed.
std::vector<std::u16string> ListRecordNames(const std::string& path);

// The last Record whose Name equals `name` exactly; false when none does.
bool FindRecord(const std::string& path, std::u16string_view name, ServerRecord* out);

enum class SaveRecordResult {
  kSaved,     // a new Record was added and the file written
  kRemoved,   // a Record of that name existed; the user chose to remove it
  kKept,      // a Record of that name existed; the user kept it
  kFailed,    // the file could not be written
};

// What a save did beside its result, for the user.
struct SaveRecordReport {
  // The host path an unreadable file was moved to ("" when none was moved;
  // set also when the save failed afterwards).
  std::string set_aside;
  // For kFailed: the step that failed and the system's reason.
  enum Step { kNoStep, kSetAside, kWrite } failed_step = kNoStep;
  std::u16string reason;
};

// Saves `record` under record.name. When a Record of that name exists,
// `ask_replace` is asked (true: remove the existing Record and save; false:
// change nothing); in both cases the new record is not added.
SaveRecordResult SaveRecord(const std::string& path, const ServerRecord& record,
                            const std::function<bool()>& ask_replace, SaveRecordReport* report = nullptr);

}  // namespace kiv::viewer
