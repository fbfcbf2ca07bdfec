/*
 * Shows the server settings, tests them by logging in, and keeps them in the registry and as named
 * records. OnInitDialog loads the registry values, and UpdateData moves text between the string
 * members and the controls. OnTest copies the input for a worker thread, which only posts
 * WM_TEST_RESULT; OnTestResult then saves and closes, or shows the failure, on the dialog's own
 * thread. Each way of closing goes through StopTestWorker, because the worker uses this object.
 */
#include "ui/settings_dialog.h"

#include <cstring>

#include "base/console.h"
#include "live/live_data_source.h"
#include "live/video_decode_thread.h"
#include "mobile/locale.h"
#include "protocol/mobile_tlv.h"
#include "ui/history.h"
#include "ui/record_file.h"
#include "ui/ui_messages.h"
#include "util/code_page.h"
#include "util/password.h"
#include "util/registry.h"
#include "util/utilities.h"

namespace kiv::viewer {

using namespace mobile;

namespace {

constexpr DWORD kComboEditStyle = WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWN | CBS_AUTOHSCROLL;
constexpr DWORD kListStyle = WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST;
constexpr DWORD kEditStyle = WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
// These texts are both the list entries and the values: OnInitDialog compares their numbers with
// the stored count.
constexpr const char16_t* kCounts[] = {u"1", u"4", u"8", u"16"};
// The failed test's messages.
constexpr UINT kStringNotOurs = 151, kStringNoAnswer = 171, kStringNoConnection = 172;
// The record file's messages: an unreadable file set aside (where to), and
// a save or a removal that failed (with the system's reason).
constexpr UINT kStringSetAside = 173, kStringNotSetAside = 174, kStringNotSaved = 175, kStringNotRemoved = 176;
// Upper bound for the count read from the registry and for the length of the default channel list.
constexpr int kMaxChannels = 16;

std::u16string Decimal(long n) { return ToUtf16(CP_UTF8, std::to_string(n)); }

// The phone path of a file in the program folder, from its host path.
std::u16string PhoneFileName(const std::string& host_path) {
  // Only the part after the last slash is kept, so "/a/b/record.xml.bad" becomes the program
  // folder plus "\record.xml.bad"; a path without a slash is taken whole.
  const size_t slash = host_path.rfind('/');
  return GetProgramFolder() + u"\\" + ToUtf16(CP_UTF8, host_path.substr(slash == std::string::npos ? 0 : slash + 1));
}

// The number a text starts with (decimal digits after optional blanks and
// sign), 0 when there is none.
long LeadingNumber(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  // At most one sign is taken, and digits must follow it directly: " -12ab" gives -12, "- 5" gives
  // 0.
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  long n = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    // Stops before another digit could overflow a 32-bit long. "12345678901" ends as 123456789:
    // nine digits are taken, and the tenth finds n above the limit.
    if (n > 100000000) break;
    n = n * 10 + (text[i] - u'0');
  }
  return negative ? -n : n;
}

// Empty when nothing is selected, which LeadingNumber then turns into 0.
std::u16string SelectedText(const CComboBox& combo) {
  std::u16string text;
  const int sel = combo.GetCurSel();
  if (sel >= 0) combo.GetLBText(sel, text);
  return text;
}

void FillFromHistory(CComboBox& combo, std::u16string_view text) {
  for (const std::u16string& item : SplitHistory(text)) combo.AddString(item);
}

}  // namespace

// Connects commands, notifications and messages to the methods. The worker's result arrives here
// as a message too, so it is handled in the dialog's message loop and not on the worker thread.
CSettingsDialog::CSettingsDialog(CWnd* parent) : CDialog(129, parent) {
  OnCommand(kIdTest, [this] { OnTest(); });
  OnCommand(kIdCancelButton, [this] { OnCancelButton(); });
  OnMessage(WM_TEST_RESULT, [this](WPARAM wp, LPARAM) {
    OnTestResult(wp);
    return LRESULT(0);
  });
  OnNotify(kIdChannelCount, CBN_SELCHANGE, [this] { OnChannelCountChange(); });
  OnNotify(kIdUser, CBN_SELCHANGE, [] {});
  OnNotify(kIdRecordList, CBN_SELCHANGE, [this] { OnRecordSelChange(); });
  OnNotify(kIdRecordList, CBN_DROPDOWN, [this] { OnRecordDropDown(); });
  OnCommand(kIdSaveRecord, [this] { OnSaveRecord(); });
  OnMessage(WM_SIZE, [this](WPARAM wp, LPARAM lp) {
    LRESULT r = DefWindowProc(m_hWnd, WM_SIZE, wp, lp);
    OnSize();
    return r;
  });
}

// The worker's lambda holds a pointer to this dialog, so the thread must have ended before the
// members go.
CSettingsDialog::~CSettingsDialog() { StopTestWorker(); }

// Gathers the present client size and system metrics on each call, so the same method serves
// creation and resizing. The viewer:: prefix is needed to reach the free function, as the plain
// name would find this member.
RECT CSettingsDialog::ComputeControlRect(int id) {
  SettingsMetrics m;
  GetClientRect(&m.client);
  m.screen_width = GetSystemMetrics(SM_CXSCREEN);
  m.caption = GetSystemMetrics(SM_CYCAPTION);
  m.border = GetSystemMetrics(SM_CXBORDER);
  m.chinese = PRIMARYLANGID(GetUserDefaultLangID()) == LANG_CHINESE;
  return viewer::ComputeControlRect(id, m);
}

void CSettingsDialog::OnSize() {
  const std::pair<int, CWnd*> controls[] = {
      {kIdRecordList, &m_recordList}, {kIdUser, &m_user},          {kIdPassword, &m_password},
      {kIdServer, &m_server},         {kIdPort, &m_port},          {kIdChannelCount, &m_channelCount},
      {kIdDefaultChannel, &m_defaultChannel}, {kIdRecordName, &m_recordName}, {kIdSaveRecord, &m_saveRecord},
      {kIdTest, &m_test},             {kIdCancelButton, &m_cancel},
  };
  for (const auto& [id, wnd] : controls) {
    // A size message can come before OnInitDialog has created the controls; those without a window
    // are passed over.
    if (wnd->m_hWnd != nullptr) wnd->MoveWindow(ComputeControlRect(id), TRUE);
  }
  for (int i = 0; i < 9; ++i) {
    if (m_labels[i].m_hWnd != nullptr) m_labels[i].MoveWindow(ComputeControlRect(1070 + i), TRUE);
  }
}

BOOL CSettingsDialog::OnInitDialog() {
  // The data exchange finds controls by id, so they are created before the UpdateData(FALSE) at
  // the end.
  m_recordList.Create(kListStyle, ComputeControlRect(kIdRecordList), this, kIdRecordList);
  m_user.Create(kComboEditStyle, ComputeControlRect(kIdUser), this, kIdUser);
  m_user.LimitText(kMaxUserChars);
  m_password.Create(kEditStyle | ES_PASSWORD, ComputeControlRect(kIdPassword), this, kIdPassword);
  m_password.LimitText(kMaxPasswordChars);
  m_server.Create(kComboEditStyle, ComputeControlRect(kIdServer), this, kIdServer);
  m_server.LimitText(kMaxServerChars);
  m_port.Create(kComboEditStyle, ComputeControlRect(kIdPort), this, kIdPort);
  m_channelCount.Create(kListStyle, ComputeControlRect(kIdChannelCount), this, kIdChannelCount);
  for (const char16_t* c : kCounts) m_channelCount.AddString(c);
  m_defaultChannel.Create(kListStyle, ComputeControlRect(kIdDefaultChannel), this, kIdDefaultChannel);
  m_recordName.Create(kEditStyle, ComputeControlRect(kIdRecordName), this, kIdRecordName);
  m_saveRecord.Create(ResString(168), WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, ComputeControlRect(kIdSaveRecord),
                      this, kIdSaveRecord);
  m_test.Create(ResString(169), WS_VISIBLE | WS_TABSTOP, ComputeControlRect(kIdTest), this, kIdTest);
  m_cancel.Create(ResString(170), WS_VISIBLE | WS_TABSTOP, ComputeControlRect(kIdCancelButton), this,
                  kIdCancelButton);
  // Label i takes string 159 + i and id 1070 + i, the ids OnSize counts through: label 3 has
  // string 162 and id 1073. The ninth is made apart because it is centred.
  for (int i = 0; i < 8; ++i)
    m_labels[i].Create(ResString(UINT(159 + i)), WS_VISIBLE | SS_RIGHT, ComputeControlRect(1070 + i), this, 1070 + i);
  m_labels[8].Create(ResString(167), WS_VISIBLE | SS_CENTER, ComputeControlRect(1078), this, 1078);

  CDialog::OnInitDialog();

  std::u16string text;
  if (ReadRegString(kSettingsKey, u"password", &text)) m_strPassword = UnprotectPassword(text);
  ReadRegString(kSettingsKey, u"server", &m_strServer);
  // The text still holds the stored password here. Clearing it before the list is read keeps it
  // out of the server history if the read delivers nothing; the later lists are handled alike.
  text.clear();
  ReadRegString(kSettingsKey, u"server_list", &text);
  FillFromHistory(m_server, text);
  ReadRegString(kSettingsKey, u"usernames", &m_strUser);
  text.clear();
  ReadRegString(kSettingsKey, u"user_list", &text);
  FillFromHistory(m_user, text);
  DWORD port = 0;
  ReadRegDword(kSettingsKey, u"port", &port);
  m_strPort = Decimal(long(port));
  text.clear();
  ReadRegString(kSettingsKey, u"port_list", &text);
  FillFromHistory(m_port, text);

  DWORD count = 0;
  ReadRegDword(kSettingsKey, u"channel_count", &count);
  // Zero, which ShowTestFailure writes, counts as one channel, and larger counts are capped: 0
  // gives 1, 8 stays 8, 40 gives 16.
  m_nChannelCount = count == 0 ? 1 : int(std::min<DWORD>(count, kMaxChannels));
  DWORD test = 0;
  ReadRegDword(kSettingsKey, u"TEST", &test);

  // The first entry stays selected when the stored count matches none of kCounts.
  m_channelCount.SetCurSel(0);
  for (int i = 0; i < 4; ++i) {
    if (LeadingNumber(kCounts[i]) == m_nChannelCount) m_channelCount.SetCurSel(i);
  }
  FillDefaultChannels(m_nChannelCount);
  // "TEST" holds a list index, not a channel number: 2 selects the entry "3". The list has to be
  // filled before this.
  m_defaultChannel.SetCurSel(int(test));

  UpdateData(FALSE);
  return FALSE;
}

// Only the texts pass through here. The channel count and default channel are read from and set on
// their combo boxes directly.
void CSettingsDialog::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, kIdServer, m_strServer);
  DDX_Text(dx, kIdPort, m_strPort);
  DDX_Text(dx, kIdUser, m_strUser);
  DDX_Text(dx, kIdPassword, m_strPassword);
  DDX_Text(dx, kIdRecordList, m_strRecord);
  DDX_Text(dx, kIdRecordName, m_strName);
}

// Refills the list with 1 to n, at most 16; an n of 0 or less leaves it empty. The reset drops the
// old entries, so a channel has to be selected after this call, not before.
void CSettingsDialog::FillDefaultChannels(int n) {
  m_defaultChannel.ResetContent();
  n = std::min(n, kMaxChannels);
  for (int i = 1; i <= n; ++i) m_defaultChannel.AddString(Decimal(i));
}

// The names are read from the file at each opening, so records saved or removed since the last one
// show correctly.
void CSettingsDialog::OnRecordDropDown() {
  m_recordList.ResetContent();
  for (const std::u16string& name : ListRecordNames(RecordFilePath())) m_recordList.AddString(name);
  // Only the member is emptied here; the name box follows when a record is picked and
  // OnRecordSelChange calls UpdateData(FALSE).
  m_strName.clear();
}

void CSettingsDialog::OnRecordSelChange() {
  m_strRecord = SelectedText(m_recordList);
  if (m_strRecord.empty()) return;
  ServerRecord r;
  // When the record is no longer in the file, the fields keep their values.
  if (FindRecord(RecordFilePath(), m_strRecord, &r)) {
    m_strUser = r.user;
    m_strPassword = r.password;
    m_strServer = r.server;
    m_strPort = r.port;
    if (r.has_channel_count) {
      m_channelCount.SelectString(-1, r.channel_count);
      // The default channels are rebuilt for the record's count first, as its channel can only be
      // selected once it is in the list.
      FillDefaultChannels(int(LeadingNumber(r.channel_count)));
    }
    if (r.has_default_channel) m_defaultChannel.SelectString(-1, r.default_channel);
  }
  UpdateData(FALSE);
}

void CSettingsDialog::OnChannelCountChange() {
  FillDefaultChannels(int(LeadingNumber(SelectedText(m_channelCount))));
  // Refilling dropped the earlier choice, so a new count starts at the first channel.
  m_defaultChannel.SetCurSel(0);
}

// The check box works as a one-time action: checking it starts the save, and each outcome below
// unchecks it again.
void CSettingsDialog::OnSaveRecord() {
  if (m_saveRecord.GetCheck() != BST_CHECKED) return;
  UpdateData(TRUE);
  // Joined as "host:8000", this text is the record's address entry and also its name when the name
  // box is empty.
  m_strRecord = m_strServer + u":" + m_strPort;
  const int sel = m_defaultChannel.GetCurSel();
  ServerRecord rec;
  const bool named = !m_strName.empty();
  rec.name = named ? m_strName : m_strRecord;
  rec.ip_port = m_strRecord;
  rec.user = m_strUser;
  rec.password = m_strPassword;
  rec.server = m_strServer;
  rec.port = m_strPort;
  rec.channel_count = SelectedText(m_channelCount);
  // Records hold the channel number counted from 1, unlike the index in the registry: index 2 is
  // written as "3", and no selection as "1".
  rec.default_channel = Decimal(long(sel < 0 ? 0 : sel) + 1);
  // Remembers a yes to the removal question, so that a failed write can be reported as a failed
  // removal. It stays false when the question never came up.
  bool removing = false;
  SaveRecordReport report;
  const SaveRecordResult result = SaveRecord(
      RecordFilePath(), rec,
      [&removing] { return removing = AfxMessageBox(156, MB_YESNO | MB_ICONINFORMATION) == IDYES; }, &report);
  // Whatever came of the save, the user learns where the old file went.
  if (!report.set_aside.empty())
    AfxMessageBox(ResString(kStringSetAside, PhoneFileName(report.set_aside)), MB_OK | MB_ICONINFORMATION);
  switch (result) {
    // The old record is gone but the new one was not added; saving it takes another check of the
    // box.
    case SaveRecordResult::kRemoved:
      AfxMessageBox(158);
      [[fallthrough]];
    case SaveRecordResult::kKept:
      m_saveRecord.SetCheck(BST_UNCHECKED);
      if (!named) m_strRecord.clear();
      return;
    case SaveRecordResult::kSaved:
      m_strRecord.clear();
      // Runs after m_strRecord is cleared, so the record list does not go on showing the earlier
      // choice.
      UpdateData(FALSE);
      AfxMessageBox(157);
      m_saveRecord.SetCheck(BST_UNCHECKED);
      return;
    case SaveRecordResult::kFailed: {
      // A failure to set the file aside is tested first. That step belongs to unreadable files,
      // where the removal question is never asked.
      const UINT text = report.failed_step == SaveRecordReport::kSetAside ? kStringNotSetAside
                        : removing                                        ? kStringNotRemoved
                                                                          : kStringNotSaved;
      con_printf("pocketview: the record could not be %s: %s\n", removing ? "removed" : "saved",
                 FromUtf16(CP_UTF8, report.reason).c_str());
      AfxMessageBox(ResString(text, report.reason), MB_OK | MB_ICONWARNING);
      m_strRecord.clear();
      m_saveRecord.SetCheck(BST_UNCHECKED);
      return;
    }
  }
}

// Starts at most one worker. A wait of zero only polls: a running test makes the call return,
// while the handle of a finished one is closed before a new thread takes its place.
void CSettingsDialog::OnTest() {
  if (m_hTestThread != nullptr) {
    if (WaitForSingleObject(m_hTestThread, 0) == WAIT_TIMEOUT) return;
    CloseHandle(m_hTestThread);
    m_hTestThread = nullptr;
  }
  UpdateData(TRUE);
  // The worker works on copies: the members belong to this thread.
  TestJob job;
  job.server = NarrowText(m_strServer);
  job.user = NarrowText(m_strUser);
  job.password = NarrowText(m_strPassword);
  job.port = int(LeadingNumber(m_strPort));
  const int sel = m_defaultChannel.GetCurSel();
  job.channel = sel < 0 ? 0 : sel;
  // Cleared before the thread exists. Done later, the worker could still see an old stop request,
  // or a new one could be wiped out.
  m_bStopTest.store(false);
  m_hTestThread = CreateThread([this, job] {
    TestWorker(job);
    return DWORD(0);
  });
  // Blocks a second test meanwhile. ShowTestFailure enables the button again, and a success closes
  // the dialog. If no thread was created, the button stays usable.
  if (m_hTestThread != nullptr) m_test.EnableWindow(FALSE);
}

// Runs on the worker thread, so it leaves the controls alone and reports by posted messages: 0 for
// success, 1 for failure with the reason left in the atomic members. A stopped test posts nothing.
void CSettingsDialog::TestWorker(const TestJob& job) {
  const HWND self = m_hWnd;
  if (m_pLiveSource == nullptr || m_pDecoder == nullptr) return;
  // The earlier connection is closed and the decoder reset before the new login starts.
  m_pLiveSource->Close();
  m_pDecoder->Reset();
  if (m_bStopTest.load()) return;
  m_pLiveSource->Start(job.channel, job.server, job.port, job.user, job.password);
  // Video stays off during the test; SaveSettings turns it on once the result is accepted.
  m_pLiveSource->SetVideoEnabled(0);
  const bool answered = m_pLiveSource->WaitForDeviceInfo();
  // Checked before the answer is judged, because StopTestWorker can end the wait by setting the
  // event itself, and that must not count as a reply.
  if (m_bStopTest.load()) {
    m_pLiveSource->Close();
    return;
  }
  if (!answered) {
    m_bNoAnswer.store(1);
    // The outcome is stored before the message is posted, so ShowTestFailure finds it in place.
    m_noAnswer.store(m_pLiveSource->LastLoginOutcome());
    m_pLiveSource->Close();
    mobile::PostMessage(self, WM_TEST_RESULT, 1, 0);
    return;
  }
  m_pLiveSource->GetDeviceInfo(&m_device);
  // The id may fill its array without a closing zero, so the length is limited to the size of the
  // field.
  const std::string_view company(m_device.company_id, strnlen(m_device.company_id, sizeof m_device.company_id));
  if (company != proto::kMobileCompanyId) {
    // Zero together with result 1 means that a device did answer, but with another company id.
    m_bNoAnswer.store(0);
    m_pLiveSource->Close();
    mobile::PostMessage(self, WM_TEST_RESULT, 1, 0);
    return;
  }
  // The connection is left open here, unlike on the failure paths.
  mobile::PostMessage(self, WM_TEST_RESULT, 0, 0);
}

void CSettingsDialog::OnTestResult(WPARAM result) {
  // StopTestWorker handles messages while it waits, so a result posted just before closing can
  // still arrive. Acting on it would save or show a box in the middle of closing.
  if (m_bClosing) return;
  if (result == 0) SaveSettings();
  else if (result == 1) ShowTestFailure();
}

std::u16string CSettingsDialog::BuildHistory(const CComboBox& combo, std::u16string_view value) {
  std::vector<std::u16string> items;
  for (int i = 0; i < combo.GetCount(); ++i) {
    std::u16string t;
    combo.GetLBText(i, t);
    items.push_back(std::move(t));
  }
  return viewer::BuildHistory(items, value);
}

// Writes the strings from the members, not from the edit boxes, while both channel choices are
// read from their lists at this moment.
void CSettingsDialog::SaveSettings() {
  WriteRegString(kSettingsKey, u"user_list", BuildHistory(m_user, m_strUser));
  WriteRegString(kSettingsKey, u"usernames", m_strUser);
  const std::u16string stored = ProtectPassword(m_strPassword);
  // An empty protected form of a password that is not empty is not written, so the stored one
  // survives. A password the user has emptied is written as empty.
  if (!stored.empty() || m_strPassword.empty()) WriteRegString(kSettingsKey, u"password", stored);
  WriteRegString(kSettingsKey, u"server_list", BuildHistory(m_server, m_strServer));
  WriteRegString(kSettingsKey, u"server", m_strServer);
  WriteRegString(kSettingsKey, u"port_list", BuildHistory(m_port, m_strPort));
  WriteRegDword(kSettingsKey, u"port", DWORD(LeadingNumber(m_strPort)));
  m_nChannelCount = int(LeadingNumber(SelectedText(m_channelCount)));
  WriteRegDword(kSettingsKey, u"channel_count", DWORD(m_nChannelCount));
  if (m_pLiveSource != nullptr) m_pLiveSource->SetVideoEnabled(1);
  // No default channel chosen: the first, not -1.
  const long first = LeadingNumber(SelectedText(m_defaultChannel)) - 1;
  WriteRegDword(kSettingsKey, u"TEST", DWORD(first < 0 ? 0 : first));
  OnOK();
}

// m_bNoAnswer separates a device that answered with another id from a login without a device
// record; m_noAnswer then chooses the text for the latter.
void CSettingsDialog::ShowTestFailure() {
  // One box with the true reason.
  if (m_bNoAnswer.load() == 0) {
    AfxMessageBox(kStringNotOurs, MB_OK);
  } else {
    switch (m_noAnswer.load()) {
      case LoginOutcome::kRefused:
        break;  // the recorder's refusal is shown already, with its reason
      case LoginOutcome::kConnectFailed:
        AfxMessageBox(kStringNoConnection, MB_OK);
        break;
      default:
        AfxMessageBox(kStringNoAnswer, MB_OK);
        break;
    }
  }
  m_nChannelCount = 0;
  // The stored zero is read as one channel the next time OnInitDialog runs.
  WriteRegDword(kSettingsKey, u"channel_count", 0);
  m_test.EnableWindow(TRUE);
  UpdateData(FALSE);
}

void CSettingsDialog::OnCancelButton() { OnCancel(); }

void CSettingsDialog::OnOK() {
  // Set before StopTestWorker, because messages are handled during its wait and a late test result
  // must already find the dialog closing.
  m_bClosing = true;
  StopTestWorker();
  CDialog::OnOK();
}

void CSettingsDialog::OnCancel() {
  // The same order as in OnOK, for the same reason.
  m_bClosing = true;
  StopTestWorker();
  CDialog::OnCancel();
}

// Returns only once the worker has ended. The flag is set before the wake-up, so a woken worker
// sees the stop and leaves without posting a result.
void CSettingsDialog::StopTestWorker() {
  if (m_hTestThread == nullptr) return;
  m_bStopTest.store(true);
  const HANDLE worker = m_hTestThread;
  // A worker that has already ended needs no pumping. Otherwise messages go on being handled until
  // the wait inside is over.
  if (WaitForSingleObject(worker, 0) != WAIT_OBJECT_0) RunWhilePumping([worker] {
    // The worker may be waiting for the device record: the record's event
    // (shared by name with the live source) wakes it; it is set again until
    // the worker has ended, as the login resets it before it waits.
    HANDLE record = CreateEvent(TRUE, FALSE, u"DVSMutext");
    // Each round waits up to 100 ms for the thread to end and sets the event again if it has not.
    while (WaitForSingleObject(worker, 100) == WAIT_TIMEOUT) {
      if (record != nullptr) SetEvent(record);
    }
    if (record != nullptr) CloseHandle(record);
  });
  CloseHandle(m_hTestThread);
  // The null handle makes a second call do nothing, as when the destructor follows OnOK or
  // OnCancel.
  m_hTestThread = nullptr;
}

}  // namespace kiv::viewer
