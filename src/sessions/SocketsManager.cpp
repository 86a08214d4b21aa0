#include "sessions/SocketsManager.h"

#include <algorithm>
#include <vector>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/MsgText.h"
#include "CommonQuaywise/SecretMask.h"
#include "CommonQuaywise/ServerLock.h"
#include "CommonQuaywise/SharedHelpers.h"
#include "datastore/DbValue.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/Socket.h"
#include "platform/SystemError.h"

namespace qw {

ProgramInstance<TSocketsManager> SocketsManager("SocketsManager");

namespace {

constexpr auto kWaitTick = std::chrono::milliseconds(100);
constexpr int32_t kNotANumber = -100;

void LogFailure(const std::exception& e, const std::string& label) {
  LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "\r\n[" + label + "]");
}

// "TipoMessaggio" trimmed as a number; -100 when it is not one.
int32_t MessageNumber(const TEnStringList& values) {
  std::optional<int32_t> n =
      ascii::ParseInt32(ascii::Trim(values.StringValue("TipoMessaggio", true, "")));
  return n ? *n : kNotANumber;
}

void TraceProtocol(std::string_view prefix, const std::string& text) {
  if (!RemoteLogWanted(kTraceProtocol)) return;  // spares masking text that goes nowhere
  RemoteLog(std::string(prefix) + MaskSecrets(text), kTraceProtocol);
}

}  // namespace

// --- TMessageContext ----------------------------------------------------------------

void TMessageContext::SendReply(const std::string& text) const {
  if (OwnOrigin) return;
  Server.SendToSocket(Connection, text);
}

void TMessageContext::ReplyCommandError(std::string_view label) const {
  std::string reply = "ErrorMsg=Error in command executing !";
  if (!label.empty()) reply += " Source : " + std::string(label);
  SendReply(reply);
  LogQuietly("Error in manager request : " + std::string(label));
}

int32_t TMessageContext::GetIDOperator() const {
  if (OwnOrigin) return 1;
  const TSocketInfo* info = Info();
  if (info && info->IDOperator >= 0) return info->IDOperator;
  LogQuietly("Can't find IDOperator. Message : " + std::to_string(Number));
  throw std::runtime_error("no operator on the connection");
}

TSocketInfo* TMessageContext::Info() const {
  return Server.Info(Connection);
}

// --- construction and listener --------------------------------------------------------

TSocketsManager::TSocketsManager(EventLoop& loop, uint16_t port, std::string bindAddress,
                                 TTransportLimits limits)
    : loop_(loop),
      transport_(
          loop, std::move(bindAddress), port, limits,
          {[this](TConnectionId id) { OnAccepted(id); },
           [this](std::string body, TConnectionId id) { MessageReceived(std::move(body), id); },
           [this](TConnectionId id) { OnClosed(id); },
           [this](TConnectionId id) { return IdleLimit(id); }}) {}

TSocketsManager::~TSocketsManager() {
  ServerLockGuard lock(ServerLock());
  waitTimer_.reset();
  noticeTimer_.reset();
  if (waitDone_) std::exchange(waitDone_, {})(false);
}

void TSocketsManager::Open() {
  ServerLockGuard lock(ServerLock());
  try {
    transport_.Open();
  } catch (const std::exception& e) {
    LogQuietly("Error opening 9393 TPC port !");
    LogQuietly(e.what(), kLogNotice);
    return;
  }
  transport_.CloseAll();
}

bool TSocketsManager::Active() const {
  return transport_.Active();
}

uint16_t TSocketsManager::Port() const {
  return transport_.Port();
}

// Records live exactly as long as their connections.
void TSocketsManager::OnAccepted(TConnectionId id) {
  ServerLockGuard lock(ServerLock());
  infos_.emplace(id, TSocketInfo{});
}

void TSocketsManager::OnClosed(TConnectionId id) {
  ServerLockGuard lock(ServerLock());
  infos_.erase(id);
}

void TSocketsManager::SetIdleLimits(const TIdleLimits& limits) {
  ServerLockGuard lock(ServerLock());
  idleLimits_ = limits;
}

std::chrono::milliseconds TSocketsManager::IdleLimit(TConnectionId id) {
  ServerLockGuard lock(ServerLock());
  auto it = infos_.find(id);
  if (it == infos_.end()) return idleLimits_.other;
  const TSocketInfo& info = it->second;
  if (info.IsServedConsole()) return std::chrono::milliseconds(0);
  return info.Kind == kClientWorkstation ? idleLimits_.workstation : idleLimits_.other;
}

size_t TSocketsManager::ConnectionCount() {
  ServerLockGuard lock(ServerLock());
  return transport_.ConnectionCount();
}

TSocketInfo* TSocketsManager::Info(TConnectionId connection) {
  ServerLockGuard lock(ServerLock());
  auto it = infos_.find(connection);
  return it == infos_.end() ? nullptr : &it->second;
}

std::string TSocketsManager::PeerAddress(TConnectionId connection) {
  ServerLockGuard lock(ServerLock());
  return transport_.PeerAddress(connection);
}

bool TSocketsManager::HasServedConsoleAt(const std::string& address) {
  ServerLockGuard lock(ServerLock());
  if (address.empty()) return false;
  for (auto& [id, info] : infos_)
    if (info.IsServedConsole() && transport_.PeerAddress(id) == address) return true;
  return false;
}

void TSocketsManager::NoteSessionHolder(int32_t idWorkstation, int32_t idSession,
                                        const std::string& address) {
  ServerLockGuard lock(ServerLock());
  sessionHolders_[idWorkstation] = {idSession, address};
}

bool TSocketsManager::HoldsSession(int32_t idWorkstation, int32_t idSession,
                                   std::string_view address) {
  ServerLockGuard lock(ServerLock());
  if (address.empty()) return false;
  TSessionHolder& holder = sessionHolders_[idWorkstation];
  if (holder.idSession != idSession || holder.address.empty()) {
    // A session no login of a workstation recorded (a console opened it on a device): the
    // workstation's connection that acts on it first holds it.
    holder = {idSession, std::string(address)};
    return true;
  }
  return holder.address == address;
}

// --- lookups ---------------------------------------------------------------------------

int32_t TSocketsManager::CountSockets(int32_t kind) {
  ServerLockGuard lock(ServerLock());
  int32_t n = 0;
  for (auto& [id, info] : infos_)
    if (info.Kind == kind) ++n;
  return n;
}

TConnectionId TSocketsManager::FindWorkstationSocket(int32_t idWorkstation) {
  ServerLockGuard lock(ServerLock());
  for (auto& [id, info] : infos_)
    if (info.Kind == kClientWorkstation && info.BoundID == idWorkstation) return id;
  return 0;
}

TConnectionId TSocketsManager::FindManagerSocket(int32_t idManager) {
  ServerLockGuard lock(ServerLock());
  for (auto& [id, info] : infos_)
    if (info.Kind == kClientConsole && info.BoundID == idManager) return id;
  return 0;
}

int32_t TSocketsManager::FindWorkstationByHost(std::string_view host) {
  ServerLockGuard lock(ServerLock());
  std::string wanted = UpperCase(Trim(host));
  for (auto& [id, info] : infos_)
    if (info.Kind == kClientWorkstation && UpperCase(info.HostName) == wanted) return info.BoundID;
  return -1;
}

void TSocketsManager::UnbindID(int32_t id, int32_t kind) {
  ServerLockGuard lock(ServerLock());
  for (auto& [cid, info] : infos_)
    if (info.Kind == kind && info.BoundID == id) info.BoundID = 0;
}

void TSocketsManager::BindID(TConnectionId connection, int32_t id, int32_t kind) {
  ServerLockGuard lock(ServerLock());
  UnbindID(id, kind);
  if (TSocketInfo* info = Info(connection)) info->BoundID = id;
}

// --- sending -------------------------------------------------------------------------

void TSocketsManager::SendToSocket(TConnectionId connection, const std::string& text) {
  ServerLockGuard lock(ServerLock());
  if (!transport_.Exists(connection)) {
    TraceProtocol("***ERROR**** ACTIVE SOCKET NOT FOUND : ", text);
    return;
  }
  transport_.Send(connection, FrameMessage(text));
  TraceProtocol("***TO CLIENT: ", text);
}

void TSocketsManager::SendToWorkstation(int32_t idWorkstation, const std::string& text) {
  ServerLockGuard lock(ServerLock());
  if (TConnectionId id = FindWorkstationSocket(idWorkstation)) SendToSocket(id, text);
}

void TSocketsManager::SendToAllWorkstations(const std::string& text) {
  ServerLockGuard lock(ServerLock());
  std::vector<TConnectionId> targets;
  for (auto& [id, info] : infos_)
    if (info.Kind == kClientWorkstation) targets.push_back(id);
  for (TConnectionId id : targets) SendToSocket(id, text);
}

void TSocketsManager::SendToManager(const std::string& text, int32_t idManager,
                                    int32_t exceptIdManager) {
  ServerLockGuard lock(ServerLock());
  // The trace line itself is never traced.
  bool traced = text.find("TipoMessaggio=245") == std::string::npos;
  std::string frame = FrameMessage(text);
  auto send = [&](TConnectionId id) { transport_.Send(id, frame); };
  if (idManager != -1) {
    TConnectionId id = FindManagerSocket(idManager);
    const TSocketInfo* info = id ? Info(id) : nullptr;
    if (!info || !info->IsServedConsole()) {
      if (traced) TraceProtocol("***ERROR**** ACTIVE SOCKET NOT FOUND : ", text);
      return;
    }
    send(id);
    if (traced) TraceProtocol("TO MANAGER: ", text);
    return;
  }
  std::vector<TConnectionId> targets;
  for (auto& [id, info] : infos_)
    if (info.IsServedConsole() && info.BoundID != exceptIdManager) targets.push_back(id);
  for (TConnectionId id : targets) {
    send(id);
    if (traced) TraceProtocol("***TO MANAGER: ", text);
  }
}

void TSocketsManager::SendToAllConsoles(const std::string& text, int32_t exceptIdManager) {
  ServerLockGuard lock(ServerLock());
  std::string frame = FrameMessage(text);
  for (auto& [id, info] : infos_)
    if (info.Kind == kClientConsole && (exceptIdManager == -1 || info.BoundID != exceptIdManager))
      transport_.Send(id, frame);
}

void TSocketsManager::SendForcedLoginResult(int32_t idWorkstation, int32_t idManager,
                                            const std::string& text) {
  SendToManager("TipoMessaggio=221\r\nIDWorkstation=" + std::to_string(idWorkstation) +
                    "\r\nIDManager=" + std::to_string(idManager) + "\r\n" + text,
                idManager, -1);
}

void TSocketsManager::SetStatusSources(TStatusSources sources) {
  ServerLockGuard lock(ServerLock());
  sources_ = std::move(sources);
}

std::string TSocketsManager::GetStatusBlock() {
  ServerLockGuard lock(ServerLock());
  int32_t siblings = sources_.connectedSiblings ? sources_.connectedSiblings() : 0;
  bool lan2 = sources_.hotspotLan2Started ? sources_.hotspotLan2Started() : false;
  TStatusSettings settings = sources_.settings ? sources_.settings() : TStatusSettings{};
  return "PMAvviati=" + std::to_string(CountSockets(kClientPrintMonitor)) +
         "\r\nNumServerMultipli=" + std::to_string(siblings + 1) +
         "\r\nHotspotLAN2Started=" + (lan2 ? "TRUE" : "FALSE") +
         "\r\nUltimoBackupCompleto=" + DateTimeToMsgText(settings.lastCompleteBackup) +
         "\r\nUltimoBackupParziale=" + DateTimeToMsgText(settings.lastPartialBackup) +
         "\r\nSMSDisponibili=" + std::to_string(settings.availableSms);
}

void TSocketsManager::NotifyManagers(int32_t sections) {
  ServerLockGuard lock(ServerLock());
  if (std::none_of(infos_.begin(), infos_.end(),
                   [](const auto& entry) { return entry.second.IsServedConsole(); }))
    return;
  const auto now = std::chrono::steady_clock::now();
  if (!noticePending_ && now - lastNotice_ >= kNoticeInterval) {
    SendNotice(sections);
    return;
  }
  // Every login, logout and page would otherwise reach every console: within the
  // interval the notices become one, with the union of their sections.
  pendingSections_ |= sections & 0xFFFF;
  if (noticePending_) return;
  noticePending_ = true;
  const auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(lastNotice_ + kNoticeInterval - now);
  const auto interval = std::max(wait, std::chrono::milliseconds(1));
  if (!noticeTimer_) {
    noticeTimer_ = std::make_unique<EventLoop::Timer>(loop_, interval, [this] { OnNoticeTimer(); });
  } else {
    noticeTimer_->SetInterval(interval);
    noticeTimer_->SetEnabled(true);
  }
}

void TSocketsManager::OnNoticeTimer() {
  ServerLockGuard lock(ServerLock());
  noticeTimer_->SetEnabled(false);
  if (!noticePending_) return;
  noticePending_ = false;
  SendNotice(std::exchange(pendingSections_, 0));
}

void TSocketsManager::SendNotice(int32_t sections) {
  lastNotice_ = std::chrono::steady_clock::now();
  try {
    SendToManager("TipoMessaggio=200\r\nSections=" + std::to_string(sections & 0xFFFF) + "\r\n" +
                      GetStatusBlock(),
                  -1, -1);
  } catch (const std::exception& e) {
    LogFailure(e, "NotifyManagerUpdate");
  }
}

void NotifyManagers(int32_t sections) {
  if (TSocketsManager* server = SocketsManager.TryGet()) server->NotifyManagers(sections);
}

std::string ConsoleNotificationMessage(int32_t code, int32_t idUser, std::string_view param) {
  return "TipoMessaggio=231\r\nCodiceNotifica=" + std::to_string(code) +
         "\r\nIDUser=" + std::to_string(idUser) + "\r\nParam=" + ascii::WithoutLineBreaks(param);
}

void NotifyConsoles(int32_t code, int32_t idUser, std::string_view param) {
  if (TSocketsManager* server = SocketsManager.TryGet())
    server->SendToManager(ConsoleNotificationMessage(code, idUser, param), -1, -1);
}

void TSocketsManager::SetAlertSource(TAlertSource source) {
  ServerLockGuard lock(ServerLock());
  alertSource_ = std::move(source);
}

std::string TSocketsManager::GetAlertText(int32_t idUserAlert, bool background) {
  std::optional<TAlertRow> row;
  try {
    ServerLockGuard lock(ServerLock());
    if (alertSource_) row = alertSource_(idUserAlert);
  } catch (const std::exception&) {
    return {};
  }
  if (!row) return {};
  std::string tag = background ? "BG" : "";
  // The client reads the whole page from one line.
  std::string html = ReplaceAllStr("\r\n", "\xA7\xA7", row->Html);
  return "Larg" + tag + "Avviso=" + row->Width + "\r\nAlt" + tag + "Avviso=" + row->Height +
         "\r\nFS" + tag + "Avviso=" + (row->FullScreen ? "TRUE" : "FALSE") + "\r\nHtml" + tag +
         "Avviso=" + html;
}

// --- waiting for the consoles -----------------------------------------------------------

void TSocketsManager::WaitForManagersToClose(std::chrono::milliseconds timeout,
                                             std::function<void(bool)> done) {
  ServerLockGuard lock(ServerLock());
  if (waitDone_) std::exchange(waitDone_, {})(false);
  if (CountSockets(kClientConsole) == 0) {
    done(true);
    return;
  }
  if (timeout.count() < 0) {
    done(false);
    return;
  }
  waitDone_ = std::move(done);
  waitDeadline_ = std::chrono::steady_clock::now() + timeout;
  waitTimer_ = std::make_unique<EventLoop::Timer>(loop_, kWaitTick, [this] { OnWaitTick(); });
}

void TSocketsManager::OnWaitTick() {
  ServerLockGuard lock(ServerLock());
  bool none = CountSockets(kClientConsole) == 0;
  if (!none && std::chrono::steady_clock::now() < waitDeadline_) return;
  waitTimer_->SetEnabled(false);
  if (waitDone_) std::exchange(waitDone_, {})(none);
}

// --- the dispatcher --------------------------------------------------------------------

void TSocketsManager::RegisterHandler(int32_t number, THandler handler) {
  ServerLockGuard lock(ServerLock());
  if (!FindCatalogueEntry(number))
    throw std::invalid_argument("message " + std::to_string(number) + " is not in the catalogue");
  handlers_[number] = std::move(handler);
}

void TSocketsManager::MessageReceived(std::string received, TConnectionId connection) {
  // The list keeps the body's own buffer: a body of millions of lines costs its bytes and
  // one offset per line, never a string per line.
  TEnStringList values;
  values.AdoptText(std::move(received));
  const std::string& body = values.SourceText();
  TraceProtocol("***RECEIVED : ", body);
  bool verbose = VerboseLog.load();
  int64_t memoryBefore = verbose ? GetMemoryInUse() : 0;
  int32_t number = kNotANumber;
  {
    ServerLockGuard lock(ServerLock());
    try {
      number = MessageNumber(values);
      Dispatch(number, values, body, connection);
    } catch (const std::exception& e) {
      LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "#" + "MsgInfo : " + "\r\n" +
                 MaskSecrets(body));
    }
  }
  if (verbose)
    LogQuietly("MessageReceived End - Mess: " + std::to_string(number) +
                   "  Mem Usage Inc :" + std::to_string(GetMemoryInUse() - memoryBefore),
               kLogDiagnostic);
}

void TSocketsManager::Dispatch(int32_t number, const TEnStringList& values, const std::string& body,
                               TConnectionId connection) {
  if (number < kFirstHandledMessage || number > kLastHandledMessage) return;
  const TCatalogueEntry* entry = FindCatalogueEntry(number);
  if (!entry) return;
  TSocketInfo* info = Info(connection);
  if (!info) return;
  RecordAnnouncement(number, values, connection);
  auto handler = handlers_.find(number);
  if (handler == handlers_.end()) return;
  int32_t requestedOperator = values.IntValue("IDOperator", true, -1);
  TGateRefusal refusal =
      gate_.Judge(*entry, *info, transport_.PeerAddress(connection), requestedOperator, values);
  if (refusal != TGateRefusal::None) {
    RefuseRequest(*entry, refusal, connection);
    return;
  }
  RunHandler(number, values, body, connection, false);
}

void TSocketsManager::RunHandler(int32_t number, const TEnStringList& values,
                                 const std::string& body, TConnectionId connection,
                                 bool ownOrigin) {
  auto handler = handlers_.find(number);
  const TCatalogueEntry* entry = FindCatalogueEntry(number);
  if (handler == handlers_.end() || !entry) return;
  TMessageContext context(*this, values, connection, body, number, *entry, ownOrigin);
  // A copy: the handler may register handlers itself.
  THandler run = handler->second;
  run(context);
}

void TSocketsManager::DispatchOwnMessage(const std::string& body) {
  TEnStringList values;
  values.AdoptText(std::string(body));
  TraceProtocol("***OWN : ", body);
  ServerLockGuard lock(ServerLock());
  try {
    // Connection 0 is never a peer's: the transport counts from 1.
    RunHandler(MessageNumber(values), values, values.SourceText(), 0, true);
  } catch (const std::exception& e) {
    LogQuietly(" " + ExceptionClassName(e) + ":" + e.what() + "#" + "MsgInfo : " + "\r\n" +
               MaskSecrets(body));
  }
}

void TSocketsManager::RefuseRequest(const TCatalogueEntry& entry, TGateRefusal refusal,
                                    TConnectionId connection) {
  if (!transport_.Exists(connection)) return;
  const std::string number = std::to_string(entry.number);
  const std::string reason = std::string(" (") + RefusalReason(refusal) + ")";
  // Once per peer address and burst, with the transport's peer lines.
  transport_.NoteBurst(
      "Requests " + number + " refused from " + transport_.PeerAddress(connection) + reason,
      "Request " + number + " refused from " + transport_.PeerText(connection) + reason);
  std::string reply = "ErrorMsg=Error in command executing !";
  if (*entry.label) reply += std::string(" Source : ") + entry.label;
  SendToSocket(connection, reply);
}

// The hello (13) and the alive message (23) say what a connection is; the rest of their
// handling belongs to their handlers.
void TSocketsManager::RecordAnnouncement(int32_t number, const TEnStringList& values,
                                         TConnectionId connection) {
  if (number != 13 && number != 23) return;
  TSocketInfo* c = Info(connection);
  int32_t kind = values.IntValue("TipoClient", true, INT32_MIN);
  if (!c || kind == INT32_MIN) return;
  std::string host = ExtractParenthesized(values.StringValue("HostName", true, ""));
  if (host.size() > kMaxClientHostName) return;  // refused by the handler
  if (number == 13) {
    // A console's hello records nothing: its alive message does.
    if (kind == kClientWorkstation || kind == kClientPrintMonitor || kind == kClientOther) {
      c->Kind = kind;
      c->HostName = host;
    }
    return;
  }
  c->Kind = kind;
  c->HostName = host;
  c->BoundID = 0;
  if (kind == kClientConsole) BindID(connection, values.IntValue("IDManager", true, 0), kind);
}

}  // namespace qw
