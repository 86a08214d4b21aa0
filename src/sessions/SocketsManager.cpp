#include "sessions/SocketsManager.h"

#include <algorithm>
#include <vector>

#include "CommonQuaywise/CommonUtils.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/MessagePartsReader.h"
#include "CommonQuaywise/MsgText.h"
#include "CommonQuaywise/SecretMask.h"
#include "CommonQuaywise/ServerConfig.h"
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
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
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

// The settings the status block shows.
struct TStatusSettings {
  TDateTime lastCompleteBackup = 0;
  TDateTime lastPartialBackup = 0;
  int32_t availableSms = 0;
};

TStatusSettings StatusSettings() {
  TServerConfig& config = *ServerConfig;
  return {config.DB.LastCompleteBakup, config.DB.LastPartialBakup, config.AvailableSMS};
}

void TraceProtocol(std::string_view prefix, const std::string& text) {
  if (!RemoteLogWanted(kTraceProtocol)) return;  // spares masking text that goes nowhere
  RemoteLog(std::string(prefix) + MaskSecrets(text), kTraceProtocol);
}

}  // namespace

// One accepted connection. Owned by the manager; freed as soon as it closes (handlers
// look connections up by id, so nothing keeps a reference across a dispatch).
struct TSocketsManager::TConnection {
  TTcpSocket socket;
  TSocketInfo info;
  std::string output;  // frames not yet taken by the kernel, from outputSent on
  size_t outputSent = 0;
  std::unique_ptr<EventLoop::FdWatch> watch;

  size_t PendingOutput() const { return output.size() - outputSent; }
};

// --- TMessageContext ----------------------------------------------------------------

void TMessageContext::SendReply(const std::string& text) const {
  Server.SendToSocket(Connection, text);
}

void TMessageContext::ReplyCommandError(std::string_view label) const {
  std::string reply = "ErrorMsg=Error in command executing !";
  if (!label.empty()) reply += " Source : " + std::string(label);
  SendReply(reply);
  LogQuietly("Error in manager request : " + std::string(label));
}

int32_t TMessageContext::GetIDOperator() const {
  int32_t id = Values.IntValue("IDOperator", true, INT32_MIN);
  if (id != INT32_MIN) return id;
  LogQuietly("Can't find IDOperator. Message : " + std::to_string(Number));
  return 1;
}

TSocketInfo* TMessageContext::Info() const {
  return Server.Info(Connection);
}

// --- construction and listener --------------------------------------------------------

TSocketsManager::TSocketsManager(EventLoop& loop, uint16_t port, std::string bindAddress)
    : loop_(loop), requestedPort_(port), bindAddress_(std::move(bindAddress)) {
  reader_ = std::make_unique<TMessagePartsReader>(
      [this](std::string body, uint64_t connection) { MessageReceived(body, connection); });
  SetRemoteLogSender([this](const std::string& body) { SendToManager(body, -1, -1); });
}

TSocketsManager::~TSocketsManager() {
  SetRemoteLogSender({});
  ServerLockGuard lock(ServerLock());
  waitTimer_.reset();
  if (waitDone_) std::exchange(waitDone_, {})(false);
  CloseAllConnections();
  listenWatch_.reset();
  acceptRetry_.reset();
  listener_.Close();
}

void TSocketsManager::Open() {
  ServerLockGuard lock(ServerLock());
  try {
    listenWatch_.reset();
    listener_ = TTcpSocket::Listen(bindAddress_, requestedPort_);
    listenWatch_ = std::make_unique<EventLoop::FdWatch>(loop_, listener_.Fd(), EventLoop::kReadable,
                                                        [this](uint32_t) { OnListenerReady(); });
  } catch (const std::exception& e) {
    listenWatch_.reset();
    listener_.Close();
    LogQuietly("Error opening 9393 TPC port !");
    LogQuietly(e.what(), kLogNotice);
    return;
  }
  CloseAllConnections();
}

bool TSocketsManager::Active() const {
  return listener_.Valid();
}

uint16_t TSocketsManager::Port() const {
  return listener_.Valid() ? listener_.LocalPort() : 0;
}

void TSocketsManager::OnListenerReady() {
  ServerLockGuard lock(ServerLock());
  // Take what is waiting, but give the loop back now and then.
  for (int i = 0; i < 64 && listener_.Valid(); ++i) {
    std::optional<TTcpSocket> accepted;
    try {
      accepted = listener_.Accept();
    } catch (const std::system_error& e) {
      // Out of descriptors, most likely: pause accepting for a moment instead of spinning
      // on a listener that stays readable.
      LogQuietly(e.what());
      PauseAccepting();
      return;
    }
    if (!accepted) return;
    TConnectionId id = nextId_++;
    auto c = std::make_unique<TConnection>();
    c->socket = std::move(*accepted);
    c->watch = std::make_unique<EventLoop::FdWatch>(
        loop_, c->socket.Fd(), EventLoop::kReadable,
        [this, id](uint32_t events) { OnConnectionEvent(id, events); });
    connections_.emplace(id, std::move(c));
  }
}

void TSocketsManager::PauseAccepting() {
  listenWatch_->SetEvents(0);
  if (!acceptRetry_) {
    acceptRetry_ = std::make_unique<EventLoop::Timer>(loop_, kAcceptRetry, [this] {
      ServerLockGuard lock(ServerLock());
      acceptRetry_->SetEnabled(false);
      if (listenWatch_) listenWatch_->SetEvents(EventLoop::kReadable);
    });
  } else {
    acceptRetry_->SetEnabled(true);
  }
}

// --- connections -----------------------------------------------------------------------

TSocketsManager::TConnection* TSocketsManager::Find(TConnectionId id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void TSocketsManager::OnConnectionEvent(TConnectionId id, uint32_t events) {
  ServerLockGuard lock(ServerLock());
  if ((events & EventLoop::kWritable) && Find(id)) FlushConnection(id);
  if ((events & (EventLoop::kReadable | EventLoop::kHangup | EventLoop::kError)) && Find(id))
    ReadConnection(id);
}

void TSocketsManager::ReadConnection(TConnectionId id) {
  std::string bytes;
  TConnection* c = Find(id);
  if (!c) return;
  TTcpSocket::TIoResult r;
  try {
    r = c->socket.ReadAvailable(bytes, kReadBudget);
  } catch (const std::system_error&) {
    CloseConnection(id);  // a reset: the same as a close
    return;
  }
  std::string address = c->socket.PeerAddress();
  int32_t port = c->socket.PeerPort();
  if (!bytes.empty()) {
    // The reassembler calls MessageReceived for every complete body; the handlers may
    // close this very connection, so it is looked up again afterwards.
    TMessagePartsReader::TFeedResult fed = reader_->Feed(id, address, port, bytes);
    if (fed.BadPeer) {
      LogQuietly("Client " + address + ":" + std::to_string(port) + " disconnected: " + fed.Reason);
      CloseConnection(id);
      return;
    }
  }
  if (r.Closed) CloseConnection(id);
}

void TSocketsManager::QueueOutput(TConnectionId id, TConnection& c, std::string_view frame) {
  if (c.PendingOutput() == 0) {
    c.output.clear();
    c.outputSent = 0;
    TTcpSocket::TIoResult r;
    try {
      r = c.socket.Send(frame);
    } catch (const std::system_error&) {
      CloseConnection(id);  // the peer is gone
      return;
    }
    if (r.Bytes == frame.size()) return;
    frame.remove_prefix(r.Bytes);
  }
  if (c.PendingOutput() + frame.size() > kMaxPendingOutput) {
    LogQuietly("Client " + c.socket.PeerText() +
               " disconnected: it does not read what is sent to it");
    CloseConnection(id);
    return;
  }
  c.output += frame;
  c.watch->SetEvents(EventLoop::kReadable | EventLoop::kWritable);
}

void TSocketsManager::FlushConnection(TConnectionId id) {
  TConnection* c = Find(id);
  if (!c) return;
  TTcpSocket::TIoResult r;
  try {
    r = c->socket.Send(std::string_view(c->output).substr(c->outputSent));
  } catch (const std::system_error&) {
    CloseConnection(id);
    return;
  }
  c->outputSent += r.Bytes;
  if (c->PendingOutput() == 0) {
    c->output.clear();
    c->outputSent = 0;
    c->watch->SetEvents(EventLoop::kReadable);
  } else if (c->outputSent >= kCompactOutputAfter) {
    c->output.erase(0, c->outputSent);
    c->outputSent = 0;
  }
}

void TSocketsManager::CloseConnection(TConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  std::unique_ptr<TConnection> c = std::move(it->second);
  connections_.erase(it);
  reader_->DropPeer(c->socket.PeerAddress(), c->socket.PeerPort());
  // The watch goes before the socket closes, so the loop never sees a reused fd.
  c->watch.reset();
}

void TSocketsManager::CloseAllConnections() {
  while (!connections_.empty()) CloseConnection(connections_.begin()->first);
}

size_t TSocketsManager::ConnectionCount() {
  ServerLockGuard lock(ServerLock());
  return connections_.size();
}

TSocketInfo* TSocketsManager::Info(TConnectionId connection) {
  ServerLockGuard lock(ServerLock());
  TConnection* c = Find(connection);
  return c ? &c->info : nullptr;
}

std::string TSocketsManager::PeerAddress(TConnectionId connection) {
  ServerLockGuard lock(ServerLock());
  TConnection* c = Find(connection);
  return c ? c->socket.PeerAddress() : std::string();
}

// --- lookups ---------------------------------------------------------------------------

int32_t TSocketsManager::CountSockets(int32_t kind) {
  ServerLockGuard lock(ServerLock());
  int32_t n = 0;
  for (auto& [id, c] : connections_)
    if (c->info.Kind == kind) ++n;
  return n;
}

TConnectionId TSocketsManager::FindWorkstationSocket(int32_t idWorkstation) {
  ServerLockGuard lock(ServerLock());
  for (auto& [id, c] : connections_)
    if (c->info.Kind == kClientWorkstation && c->info.BoundID == idWorkstation) return id;
  return 0;
}

TConnectionId TSocketsManager::FindManagerSocket(int32_t idManager) {
  ServerLockGuard lock(ServerLock());
  for (auto& [id, c] : connections_)
    if (c->info.Kind == kClientConsole && c->info.BoundID == idManager) return id;
  return 0;
}

int32_t TSocketsManager::FindWorkstationByHost(std::string_view host) {
  ServerLockGuard lock(ServerLock());
  std::string wanted = UpperCase(Trim(host));
  for (auto& [id, c] : connections_)
    if (c->info.Kind == kClientWorkstation && UpperCase(c->info.HostName) == wanted)
      return c->info.BoundID;
  return -1;
}

void TSocketsManager::UnbindID(int32_t id, int32_t kind) {
  ServerLockGuard lock(ServerLock());
  for (auto& [cid, c] : connections_)
    if (c->info.Kind == kind && c->info.BoundID == id) c->info.BoundID = 0;
}

void TSocketsManager::BindID(TConnectionId connection, int32_t id, int32_t kind) {
  ServerLockGuard lock(ServerLock());
  UnbindID(id, kind);
  if (TConnection* c = Find(connection)) c->info.BoundID = id;
}

// --- sending -------------------------------------------------------------------------

void TSocketsManager::SendToSocket(TConnectionId connection, const std::string& text) {
  ServerLockGuard lock(ServerLock());
  TConnection* c = Find(connection);
  if (!c) {
    TraceProtocol("***ERROR**** ACTIVE SOCKET NOT FOUND : ", text);
    return;
  }
  QueueOutput(connection, *c, FrameMessage(text));
  TraceProtocol("***TO CLIENT: ", text);
}

void TSocketsManager::SendToWorkstation(int32_t idWorkstation, const std::string& text) {
  ServerLockGuard lock(ServerLock());
  if (TConnectionId id = FindWorkstationSocket(idWorkstation)) SendToSocket(id, text);
}

void TSocketsManager::SendToAllWorkstations(const std::string& text) {
  ServerLockGuard lock(ServerLock());
  std::vector<TConnectionId> targets;
  for (auto& [id, c] : connections_)
    if (c->info.Kind == kClientWorkstation) targets.push_back(id);
  for (TConnectionId id : targets) SendToSocket(id, text);
}

void TSocketsManager::SendToManager(const std::string& text, int32_t idManager,
                                    int32_t exceptIdManager) {
  ServerLockGuard lock(ServerLock());
  // The trace line itself is never traced.
  bool traced = text.find("TipoMessaggio=245") == std::string::npos;
  std::string frame = FrameMessage(text);
  auto send = [&](TConnectionId id) {
    if (TConnection* c = Find(id)) QueueOutput(id, *c, frame);
  };
  if (idManager != -1) {
    TConnectionId id = FindManagerSocket(idManager);
    const TConnection* c = id ? Find(id) : nullptr;
    if (!c || !c->info.IsServedConsole()) {
      if (traced) TraceProtocol("***ERROR**** ACTIVE SOCKET NOT FOUND : ", text);
      return;
    }
    send(id);
    if (traced) TraceProtocol("TO MANAGER: ", text);
    return;
  }
  std::vector<TConnectionId> targets;
  for (auto& [id, c] : connections_)
    if (c->info.IsServedConsole() && c->info.BoundID != exceptIdManager) targets.push_back(id);
  for (TConnectionId id : targets) {
    send(id);
    if (traced) TraceProtocol("***TO MANAGER: ", text);
  }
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
  TStatusSettings settings = StatusSettings();
  return "PMAvviati=" + std::to_string(CountSockets(kClientPrintMonitor)) +
         "\r\nNumServerMultipli=" + std::to_string(siblings + 1) +
         "\r\nHotspotLAN2Started=" + (lan2 ? "TRUE" : "FALSE") +
         "\r\nUltimoBackupCompleto=" + DateTimeToMsgText(settings.lastCompleteBackup) +
         "\r\nUltimoBackupParziale=" + DateTimeToMsgText(settings.lastPartialBackup) +
         "\r\nSMSDisponibili=" + std::to_string(settings.availableSms);
}

void TSocketsManager::NotifyManagers(int32_t sections) {
  ServerLockGuard lock(ServerLock());
  try {
    SendToManager("TipoMessaggio=200\r\nSections=" + std::to_string(sections & 0xFFFF) + "\r\n" +
                      GetStatusBlock(),
                  -1, -1);
  } catch (const std::exception& e) {
    LogFailure(e, "NotifyManagerUpdate");
  }
}

std::string TSocketsManager::GetAlertText(int32_t idUserAlert, bool background) {
  try {
    auto q = dmDBCommon->NewQuery("Select * From UserAlerts Where IDUserAlert=" +
                                  std::to_string(idUserAlert));
    q->Open();
    if (q->Eof()) return {};
    std::string tag = background ? "BG" : "";
    // The client reads the whole page from one line.
    std::string html = ReplaceAllStr("\r\n", "\xA7\xA7", q->FieldByName("Html").AsString());
    return "Larg" + tag + "Avviso=" + q->FieldByName("Width").AsString() + "\r\nAlt" + tag +
           "Avviso=" + q->FieldByName("Height").AsString() + "\r\nFS" + tag +
           "Avviso=" + (q->FieldByName("FullScreen").AsBoolean() ? "TRUE" : "FALSE") + "\r\nHtml" +
           tag + "Avviso=" + html;
  } catch (const std::exception&) {
    return {};
  }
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

void TSocketsManager::MessageReceived(const std::string& body, TConnectionId connection) {
  TEnStringList values;
  values.SetText(body);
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
  TConnection* c = Find(connection);
  if (!c) return;
  RecordAnnouncement(number, values, connection);
  auto handler = handlers_.find(number);
  if (handler == handlers_.end()) return;
  int32_t requestedOperator = values.IntValue("IDOperator", true, -1);
  TGateRefusal refusal =
      gate_.Judge(*entry, c->info, c->socket.PeerAddress(), requestedOperator, values);
  if (refusal != TGateRefusal::None) {
    RefuseRequest(*entry, refusal, connection);
    return;
  }
  TMessageContext context(*this, values, connection, body, number, *entry);
  // A copy: the handler may register handlers itself.
  THandler run = handler->second;
  run(context);
}

void TSocketsManager::RefuseRequest(const TCatalogueEntry& entry, TGateRefusal refusal,
                                    TConnectionId connection) {
  TConnection* c = Find(connection);
  if (!c) return;
  LogQuietly("Request " + std::to_string(entry.number) + " refused from " + c->socket.PeerText() +
             " (" + RefusalReason(refusal) + ")");
  std::string reply = "ErrorMsg=Error in command executing !";
  if (*entry.label) reply += std::string(" Source : ") + entry.label;
  SendToSocket(connection, reply);
}

// The hello (13) and the alive message (23) say what a connection is; the rest of their
// handling belongs to their handlers.
void TSocketsManager::RecordAnnouncement(int32_t number, const TEnStringList& values,
                                         TConnectionId connection) {
  if (number != 13 && number != 23) return;
  TConnection* c = Find(connection);
  int32_t kind = values.IntValue("TipoClient", true, INT32_MIN);
  if (!c || kind == INT32_MIN) return;
  std::string host = ExtractParenthesized(values.StringValue("HostName", true, ""));
  if (number == 13) {
    // A console's hello records nothing: its alive message does.
    if (kind == kClientWorkstation || kind == kClientPrintMonitor || kind == kClientOther) {
      c->info.Kind = kind;
      c->info.HostName = host;
    }
    return;
  }
  c->info.Kind = kind;
  c->info.HostName = host;
  c->info.BoundID = 0;
  if (kind == kClientConsole) BindID(connection, values.IntValue("IDManager", true, 0), kind);
}

}  // namespace qw
