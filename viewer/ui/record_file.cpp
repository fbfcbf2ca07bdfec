#include "ui/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/console.h"
#include "base/unique_fd.h"
#include "mobile/file.h"
#include "mobile/phone.h"
#include "util/password.h"
#include "util/utilities.h"
#include "xml/xml_document.h"
#include "xml/xml_encoding.h"
#include "xml/xml_file.h"
#include "xml/xml_scan.h"

namespace kiv::viewer {

namespace {

constexpr char16_t kRoot[] = u"Quenda";
constexpr char16_t kRecord[] = u"Record";

bool FileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The first text of each child tag of the current Record, by tag.
std::map<std::u16string, std::u16string> RecordChildren(XmlDocument& doc) {
  std::map<std::u16string, std::u16string> out;
  while (doc.FindChildElement()) {
    std::u16string tag = doc.GetTagName(doc.GetChildPosition());
    if (!out.count(tag)) out.emplace(std::move(tag), doc.GetChildData());
  }
  return out;
}

}  // namespace

std::string RecordFilePath() { return mobile::HostPath(GetProgramFolder() + u"\\record.xml"); }

std::vector<std::u16string> ListRecordNames(const std::string& path) {
  std::vector<std::u16string> names;
  XmlDocument doc;
  if (!doc.Load(path)) return names;
  if (!doc.FindElement() || !doc.IntoElement()) return names;
  while (doc.FindElement(kRecord)) {
    if (doc.FindChildElement(u"Name")) names.push_back(doc.GetChildData());
  }
  return names;
}

bool FindRecord(const std::string& path, std::u16string_view name, ServerRecord* out) {
  XmlDocument doc;
  if (!doc.Load(path)) return false;
  if (!doc.FindElement() || !doc.IntoElement()) return false;
  bool found = false;
  while (doc.FindElement(kRecord)) {
    // Every child is looked up by its tag, so a missing child leaves its
    // field empty and the order of the children does not matter.
    const std::map<std::u16string, std::u16string> kids = RecordChildren(doc);
    auto child = [&kids](std::u16string_view tag, std::u16string* text) {
      auto it = kids.find(std::u16string(tag));
      if (it == kids.end()) return false;
      *text = it->second;
      return true;
    };
    std::u16string record_name;
    if (!child(u"Name", &record_name) || record_name != name) continue;
    ServerRecord r;
    r.name = record_name;
    child(kIpPortTag, &r.ip_port);
    r.has_user = child(u"UserName", &r.user);
    std::u16string stored;
    r.has_password = child(u"Password", &stored);
    r.password = UnprotectPassword(stored);
    r.has_server = child(u"Server", &r.server);
    r.has_port = child(u"Port", &r.port);
    r.has_channel_count = child(u"ChannelCount", &r.channel_count);
    r.has_default_channel = child(u"DefaultChannel", &r.default_channel);
    *out = r;
    found = true;  // the search goes on: a later record of the name wins
  }
  return found;
}

namespace {

// Makes sure the file that Save replaces is private: the new file takes the
// old one's permissions. True when a placeholder was created (removed again
// when the save fails).
bool MakePrivate(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if ((st.st_mode & 07777) != 0600) ::chmod(path.c_str(), 0600);
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  return bool(fd);
}

// The system's reason of a failed save, from the document's result text
// (its "file_error" entry).
std::u16string SaveFailureReason(const XmlDocument& doc) {
  const std::u16string& result = doc.GetResult();
  constexpr std::u16string_view kEntry = u"<file_error msg=\"";
  const size_t at = result.find(kEntry);
  if (at == std::u16string::npos) return XmlSystemMessage(EIO);
  const size_t from = at + kEntry.size();
  const size_t end = result.find(u'"', from);
  return XmlDocument::UnescapeText(std::u16string_view(result).substr(from, end - from));
}

bool SavePrivate(XmlDocument& doc, const std::string& path, SaveRecordReport* report) {
  const bool placeholder = MakePrivate(path);
  if (doc.Save(path)) return true;
  if (placeholder) ::unlink(path.c_str());
  report->failed_step = SaveRecordReport::kWrite;
  report->reason = SaveFailureReason(doc);
  return false;
}

// record.xml is written in UTF-8 without a byte-order mark, as the dialog
// makes it, whatever encoding it was read in: the mark goes, and a
// declaration that names another encoding is made to name UTF-8. False when
// the changed text could not be taken.
bool WriteAsUtf8(XmlDocument& doc) {
  doc.SetFlags(0);
  const std::u16string_view text = doc.GetDoc();
  const XmlNode decl = XmlScanNode(text, 0);
  if (decl.kind != XmlNodeKind::kProcessingInstruction ||
      !XmlEqualsNoCase(text.substr(size_t(decl.name_offset), size_t(decl.name_length)), u"xml"))
    return true;
  XmlAttributeReader attributes(text, decl.name_offset + decl.name_length, decl.close);
  for (XmlAttribute a; attributes.Next(a);) {
    if (a.value_offset < 0 ||
        !XmlEqualsNoCase(text.substr(size_t(a.name_offset), size_t(a.name_length)), u"encoding"))
      continue;
    if (XmlCodePageFromName(text.substr(size_t(a.value_offset), size_t(a.value_length))) == kXmlCodePageUtf8)
      return true;
    std::u16string utf8(text);
    utf8.replace(size_t(a.value_offset), size_t(a.value_length), u"UTF-8");
    return doc.SetDocument(utf8);
  }
  return true;
}

// An edit of the document failed: its pool could not grow.
SaveRecordResult EditFailed(SaveRecordReport* report) {
  report->failed_step = SaveRecordReport::kWrite;
  report->reason = XmlSystemMessage(ENOMEM);
  return SaveRecordResult::kFailed;
}

}  // namespace

SaveRecordResult SaveRecord(const std::string& path, const ServerRecord& record,
                            const std::function<bool()>& ask_replace, SaveRecordReport* report) {
  SaveRecordReport unused;
  if (report == nullptr) report = &unused;
  *report = SaveRecordReport();
  XmlDocument doc;
  const bool readable = doc.Load(path);
  if (readable && !WriteAsUtf8(doc)) return EditFailed(report);
  if (readable && doc.FindElement() && doc.IntoElement()) {
    while (doc.FindElement(kRecord)) {
      std::u16string name;
      while (doc.FindChildElement(u"Name")) {
        name = doc.GetChildData();
        break;
      }
      if (name != record.name) continue;
      if (!ask_replace()) return SaveRecordResult::kKept;
      if (!doc.RemoveElement()) return EditFailed(report);
      if (!SavePrivate(doc, path, report)) return SaveRecordResult::kFailed;
      return SaveRecordResult::kRemoved;
    }
    doc.OutOfElement();
  } else {
    if (FileExists(path)) {
      // Not ours to read: kept aside whole instead of being built upon,
      // under a name of its own (an earlier kept copy stays).
      if (mobile::SetAside(path, &report->set_aside) != 0) {
        const int error = errno;
        report->failed_step = SaveRecordReport::kSetAside;
        report->reason = XmlSystemMessage(error);
        con_printf("pocketview: %s cannot be read and could not be set aside: %s\n", path.c_str(),
                   std::strerror(error));
        return SaveRecordResult::kFailed;
      }
      con_printf("pocketview: %s cannot be read; kept as %s\n", path.c_str(), report->set_aside.c_str());
    }
    doc.SetDocument();
    if (!doc.AddElement(kRoot)) return EditFailed(report);
  }
  if (!doc.AddElement(kRecord, u"", kXmlAddChild) || !doc.IntoElement()) return EditFailed(report);
  const std::u16string password = ProtectPassword(record.password);
  const std::pair<const char16_t*, const std::u16string*> children[] = {
      {u"Name", &record.name},       {kIpPortTag, &record.ip_port},
      {u"UserName", &record.user},   {u"Password", &password},
      {u"Server", &record.server},   {u"Port", &record.port},
      {u"ChannelCount", &record.channel_count}, {u"DefaultChannel", &record.default_channel},
  };
  for (const auto& [tag, text] : children) {
    if (!doc.AddElement(tag, *text, kXmlAddChild)) return EditFailed(report);
  }
  return SavePrivate(doc, path, report) ? SaveRecordResult::kSaved : SaveRecordResult::kFailed;
}

}  // namespace kiv::viewer
