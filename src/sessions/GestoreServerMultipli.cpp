#include "sessions/GestoreServerMultipli.h"

#include <algorithm>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/EngineTexts.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/FileUtils.h"
#include "CommonQuaywise/ListeningPort.h"
#include "CommonQuaywise/LogBursts.h"
#include "CommonQuaywise/MessageFrame.h"
#include "CommonQuaywise/MessagePartsReader.h"
#include "CommonQuaywise/PublicAddress.h"
#include "CommonQuaywise/SecretMask.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/ServerLock.h"
#include "datastore/DbValue.h"
#include "datastore/RecordLookups.h"
#include "datastore/SchemaCatalogue.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "platform/FileRead.h"
#include "platform/FileWrite.h"
#include "platform/NetworkInfo.h"
#include "platform/Socket.h"
#include "service/EngineSequence.h"
#include "sessions/PeerGate.h"
#include "sessions/SocketsManager.h"

namespace qw {

ProgramInstance<TGestoreServerMultipli> GestoreServerMultipli("GestoreServerMultipli");

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kAskExists = 37;
constexpr int kExistsAnswer = 38;
constexpr int kAskLogin = 39;
constexpr int kUserAnswer = 40;
constexpr int kNoUserAnswer = 41;
constexpr int kAskImage = 44;
constexpr int kImageAnswer = 45;
// Users answered with 40 that are remembered for their takeover (42).
constexpr size_t kRememberedAnswers = 256;
constexpr size_t kReadLimit = 1u << 20;

// The Users columns a reply 40 never sets: the key, the login state, and those the
// import computes itself.
constexpr std::string_view kComputedColumns[] = {
    "IDUser",  "Logged", "Balance",  "IDWeeklyRatePlan", "IDWIFIWeeklyRatePlan",
    "IDGroup", "Note",   "Transfer", "TransfersLog"};

// One name=value line; a value cannot add lines of its own.
std::string Line(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + ascii::WithoutLineBreaks(value) + "\r\n";
}

// Message 43: the whole of Servers, own row included, in ascending IDServer.
std::string ServerListBody(const std::vector<TServer>& rows) {
  std::string lines;
  int i = 0;
  for (const TServer& row : rows) {
    if (i == TGestoreServerMultipli::kMaxListedServers) break;
    const std::string n = "Server" + std::to_string(++i);
    lines += Line(n + ".Name", row.Name) + Line(n + ".Address", row.Address) +
             Line(n + ".Code", std::to_string(row.Code));
  }
  return "TipoMessaggio=43\r\n" + Line("NumeroServer", std::to_string(i)) + lines;
}

std::string Trimmed(std::string_view text) {
  return std::string(ascii::Trim(text));
}

std::optional<int64_t> Int64Of(std::string_view text) {
  return ascii::ParseInt64(ascii::Trim(text));
}

int32_t IntOr(std::string_view text, int32_t fallback) {
  return ascii::ParseInt32(ascii::Trim(text)).value_or(fallback);
}

// The value of name in a reply, trimmed: TEnStringList keeps the first line of a name.
std::string ValueOf(const TEnStringList& values, std::string_view name) {
  return Trimmed(values.Values(name));
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> OwnAddresses() {
  std::vector<std::string> own;
  for (const TAdapterFacts& a : ListAdapters())
    if (!a.ip.empty()) own.push_back(a.ip);
  const std::string named = ResolveHostIP(GetLocalComputerName());
  if (!named.empty()) own.push_back(named);
  return own;
}

// The lines of a note or a transfer log as the wire carries them (one value: lines joined
// by "§").
std::string LinesToWire(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') continue;
    if (c == '\r')
      out += "\xA7";
    else
      out += c;
  }
  return out;
}

std::string WireToLog(std::string_view wire) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t at = wire.find('\xA7', start);
    const std::string_view line = ascii::Trim(wire.substr(start, at - start));
    if (!line.empty()) out += std::string(line) + "\r\n";
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The field "name=value" of a transfer record whose name is name; nothing when absent.
std::optional<std::string> RecordField(std::string_view line, std::string_view name) {
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(';', start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view field = ascii::Trim(line.substr(start, end - start));
    const size_t eq = field.find('=');
    if (eq != std::string_view::npos && field.substr(0, eq) == name)
      return std::string(field.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

// The id that the first record of log naming senderCode as sender gives; 0 when none.
int32_t ReturningID(std::string_view log, int32_t senderCode) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(start, end - start);
    const auto sender = RecordField(line, "Mittente");
    if (sender && IntOr(*sender, INT32_MIN) == senderCode) {
      const auto id = RecordField(line, "IDUser");
      return id ? std::max(0, IntOr(*id, 0)) : 0;
    }
    start = end + 1;
  }
  return 0;
}

// A reply value as a column of type can hold it; nothing when it cannot.
std::optional<TDbParam> ColumnValue(TColumnType type, const std::string& text) {
  if (text.empty()) return TDbParam(nullptr);
  switch (type) {
    case TColumnType::Integer: {
      const std::optional<int64_t> v = Int64Of(text);
      if (!v) return std::nullopt;
      return TDbParam(*v);
    }
    case TColumnType::Flag: {
      if (ascii::EqualsIgnoreCase(text, "True")) return TDbParam(true);
      if (ascii::EqualsIgnoreCase(text, "False")) return TDbParam(false);
      const std::optional<int64_t> v = Int64Of(text);
      if (!v) return std::nullopt;
      return TDbParam(*v != 0);
    }
    case TColumnType::Number:
    case TColumnType::Currency: {
      double v = 0;
      if (!ParseSqlNumber(text, v)) return std::nullopt;
      return TDbParam::Float(v);
    }
    case TColumnType::DateTime: {
      double days = 0;
      if (ParseSqlNumber(text, days)) return TDbParam::DateTime(days);
      const TDateTime t = TDbValue(text).AsDateTime();
      if (t == 0) return std::nullopt;
      return TDbParam::DateTime(t);
    }
    case TColumnType::Text:
    case TColumnType::LongText:
      return TDbParam(text);
  }
  return std::nullopt;
}

}  // namespace

struct TGestoreServerMultipli::TConnection {
  TServer server;
  TTcpSocket socket;
  std::unique_ptr<EventLoop::FdWatch> watch;
  bool connecting = false;
  bool open = false;
  std::string unsent;
  uint16_t localPort = 0;
  // Loop thread only.
  std::unique_ptr<TMessagePartsReader> reader;
};

struct TGestoreServerMultipli::TRequest {
  int type = 0;
  std::string login;
  int32_t initialId = 0;
  int32_t finalId = 0;
  bool front = false;
  std::set<int32_t> asked;
  std::set<int32_t> replied;
  bool found = false;
  std::vector<std::pair<int32_t, std::string>> users;  // sibling, reply 40
  std::optional<std::string> image;
  SteadyClock::time_point quiet;  // kRequestWait after the last chunk of an asked sibling
  SteadyClock::time_point limit;  // kLongestRequest after the start
};

TGestoreServerMultipli::TGestoreServerMultipli(EventLoop& loop, TOptions options, bool autostart)
    : loop_(loop),
      options_(std::move(options)),
      // The log takes ServerLock: its lines wait until mutex_ is let go.
      bursts_(std::chrono::seconds(60),
              [this](const std::string& line) { pendingLog_.push_back(line); }) {
  reconnect_ = std::make_unique<EventLoop::Timer>(
      loop_, options_.reconnectInterval,
      [this] {
        std::lock_guard lock(mutex_);
        if (active_) ConnectAll();
      },
      false);
  LoadServers();
  if (autostart) Start();
}

TGestoreServerMultipli::~TGestoreServerMultipli() {
  reconnect_.reset();
  std::vector<std::unique_ptr<TConnection>> gone;
  {
    std::lock_guard lock(mutex_);
    active_ = false;
    gone.swap(siblings_);
  }
  // The watches end outside the mutex: one may wait for a handler that takes it.
  for (auto& c : gone) c->watch.reset();
}

void TGestoreServerMultipli::LoadServers() {
  AssertServerLockHeld();
  std::vector<TServer> rows;
  auto q = dmDBCommon->NewQuery(
      "Select IDServer, Name, Address, Code From Servers Order By IDServer", TDbParams{});
  q->Open();
  for (; !q->Eof(); q->Next()) {
    TServer s;
    s.IDServer = static_cast<int32_t>(q->FieldByName("IDServer").AsInteger());
    s.Name = Trimmed(q->FieldByName("Name").AsString());
    s.Address = Trimmed(q->FieldByName("Address").AsString());
    s.Code = IntOr(q->FieldByName("Code").AsString(), 0);
    if (!s.Address.empty())
      s.Resolved = ParseIPv4(s.Address) ? s.Address : ResolveHostIP(s.Address);
    rows.push_back(std::move(s));
  }
  // An empty table has no own row: the look-ups of this computer's addresses (the public
  // one over the network) are spared.
  std::vector<std::string> own;
  if (!rows.empty()) own = options_.ownAddresses.empty() ? OwnAddresses() : options_.ownAddresses;
  auto mine = std::find_if(rows.begin(), rows.end(), [&](const TServer& s) {
    return !s.Resolved.empty() && Contains(own, s.Resolved);
  });
  if (mine == rows.end() && !rows.empty() && options_.usePublicAddress) {
    const std::string pub = GetPublicIPAddress();
    mine = std::find_if(rows.begin(), rows.end(),
                        [&](const TServer& s) { return !s.Resolved.empty() && s.Resolved == pub; });
  }
  std::optional<TServer> ownRow;
  std::vector<std::unique_ptr<TConnection>> fresh;
  if (mine != rows.end()) {
    ownRow = *mine;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (it == mine) continue;
      auto c = std::make_unique<TConnection>();
      c->server = *it;
      fresh.push_back(std::move(c));
    }
  }
  std::vector<std::unique_ptr<TConnection>> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(siblings_);
    siblings_ = std::move(fresh);
    listBody_ = ServerListBody(rows);
    own_ = std::move(ownRow);
    if (active_) ConnectAll();
  }
  for (auto& c : gone) c->watch.reset();
}

void TGestoreServerMultipli::Start() {
  std::lock_guard lock(mutex_);
  active_ = true;
  ConnectAll();
  reconnect_->SetEnabled(true);
}

void TGestoreServerMultipli::Stop() {
  std::vector<std::unique_ptr<EventLoop::FdWatch>> watches;
  {
    std::lock_guard lock(mutex_);
    active_ = false;
    reconnect_->SetEnabled(false);
    for (auto& c : siblings_) {
      watches.push_back(std::move(c->watch));
      CloseConnection(*c);
    }
  }
}

bool TGestoreServerMultipli::Active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

int32_t TGestoreServerMultipli::CountConnected() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(
      std::count_if(siblings_.begin(), siblings_.end(), [](const auto& c) { return c->open; }));
}

int32_t TGestoreServerMultipli::SiblingCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(siblings_.size());
}

int TGestoreServerMultipli::IndexOfServerCode(int32_t code) const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < siblings_.size(); ++i)
    if (siblings_[i]->server.Code == code) return static_cast<int>(i);
  return -1;
}

int32_t TGestoreServerMultipli::OwnCode() const {
  std::lock_guard lock(mutex_);
  return own_ ? own_->Code : 0;
}

bool TGestoreServerMultipli::IsSiblingAddress(std::string_view address) const {
  return SiblingAt(address).has_value();
}

std::optional<TServer> TGestoreServerMultipli::SiblingAt(std::string_view address) const {
  std::lock_guard lock(mutex_);
  if (address.empty()) return std::nullopt;
  for (const auto& c : siblings_)
    if (c->server.Resolved == address) return c->server;
  return std::nullopt;
}

void TGestoreServerMultipli::NoteRefused(const std::string& what) {
  {
    std::lock_guard lock(mutex_);
    NoteLocked(what);
  }
  WritePendingLog();
}

void TGestoreServerMultipli::WritePendingLog() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(pendingLog_);
  }
  for (const std::string& line : lines) LogQuietly(line);
}

void TGestoreServerMultipli::NoteLocked(const std::string& what) {
  bursts_.Note(what, "Sibling servers: refused " + what);
}

bool TGestoreServerMultipli::AnsweredTo(std::string_view address, int32_t idUser) const {
  std::lock_guard lock(mutex_);
  return std::any_of(answered_.begin(), answered_.end(),
                     [&](const auto& a) { return a.first == address && a.second == idUser; });
}

void TGestoreServerMultipli::RememberAnswer(std::string_view address, int32_t idUser) {
  std::lock_guard lock(mutex_);
  answered_.emplace_back(std::string(address), idUser);
  while (answered_.size() > kRememberedAnswers) answered_.pop_front();
}

// --- connections (mutex_ held unless said otherwise) ---

void TGestoreServerMultipli::ConnectAll() {
  for (auto& c : siblings_)
    if (!c->open && !c->connecting) Connect(*c);
}

void TGestoreServerMultipli::Connect(TConnection& c) {
  if (c.server.Resolved.empty()) return;
  try {
    c.socket = TTcpSocket::Connect(c.server.Resolved, options_.port);
    c.localPort = c.socket.LocalPort();
    c.connecting = true;
    c.unsent.clear();
    if (!c.reader) {
      const int32_t id = c.server.IDServer;
      c.reader = std::make_unique<TMessagePartsReader>([this, id](std::string body, uint64_t) {
        OnReply(id, body);
        WritePendingLog();
      });
    }
    const int32_t id = c.server.IDServer;
    c.watch = std::make_unique<EventLoop::FdWatch>(
        loop_, c.socket.Fd(), EventLoop::kWritable | EventLoop::kReadable,
        [this, id](uint32_t events) { OnEvents(id, events); });
  } catch (const std::exception&) {
    // Swallowed: the reconnect timer tries again.
    c.watch.reset();
    c.socket.Close();
    c.connecting = false;
  }
}

void TGestoreServerMultipli::CloseConnection(TConnection& c) {
  c.watch.reset();
  c.socket.Close();
  c.connecting = false;
  c.open = false;
  c.unsent.clear();
}

TGestoreServerMultipli::TConnection* TGestoreServerMultipli::Find(int32_t idServer) {
  for (auto& c : siblings_)
    if (c->server.IDServer == idServer) return c.get();
  return nullptr;
}

void TGestoreServerMultipli::OnEvents(int32_t idServer, uint32_t events) {
  std::string bytes;
  bool closed = false, opened = false;
  TMessagePartsReader* reader = nullptr;
  std::string address;
  uint16_t localPort = 0;
  {
    std::lock_guard lock(mutex_);
    TConnection* c = Find(idServer);
    if (!c || !c->socket.Valid()) return;
    if (c->connecting) {
      if (!(events & (EventLoop::kWritable | EventLoop::kError | EventLoop::kHangup))) return;
      try {
        c->socket.CompleteConnect();
        c->connecting = false;
        c->open = true;
        opened = true;
        c->watch->SetEvents(EventLoop::kReadable);
        // The list of servers goes first on every new connection.
        Queue(*c, listBody_);
      } catch (const std::exception&) {
        CloseConnection(*c);
        return;
      }
    }
    if (events & EventLoop::kWritable) Flush(*c);
    if (c->open && (events & (EventLoop::kReadable | EventLoop::kHangup | EventLoop::kError))) {
      try {
        const TTcpSocket::TIoResult r = c->socket.ReadAvailable(bytes, kReadLimit);
        closed = r.Closed;
      } catch (const std::exception&) {
        closed = true;
      }
    }
    reader = c->reader.get();
    address = c->server.Resolved;
    localPort = c->localPort;
    if (!bytes.empty() && request_ && request_->asked.count(idServer))
      request_->quiet = std::min(request_->limit, SteadyClock::now() + kRequestWait);
  }
  // The consoles' notice takes ServerLock, which a connection's handler never waits for
  // (a thread holding it may be ending this watch).
  if (opened) loop_.Post([] { NotifyManagers(kSectionClientsAndServers); });
  if (!bytes.empty() && reader) {
    const auto result = reader->Feed(static_cast<uint64_t>(idServer), address, localPort, bytes);
    if (result.BadPeer) closed = true;
  }
  if (closed) {
    if (reader) reader->DropPeer(address, localPort);
    std::lock_guard lock(mutex_);
    if (TConnection* c = Find(idServer); c && c->localPort == localPort) CloseConnection(*c);
    // A sibling gone has answered all it will.
    if (request_ && request_->asked.count(idServer)) request_->replied.insert(idServer);
    changed_.notify_all();
  }
}

void TGestoreServerMultipli::Queue(TConnection& c, const std::string& body) {
  if (!c.open) return;
  c.unsent += FrameMessage(body);
  Flush(c);
}

void TGestoreServerMultipli::Flush(TConnection& c) {
  if (!c.open) return;
  try {
    while (!c.unsent.empty()) {
      const TTcpSocket::TIoResult r = c.socket.Send(c.unsent);
      c.unsent.erase(0, r.Bytes);
      if (r.WouldBlock) break;
    }
  } catch (const std::exception&) {
    CloseConnection(c);
    return;
  }
  if (c.unsent.size() > kMaxUnsent) {
    CloseConnection(c);
    return;
  }
  if (c.watch)
    c.watch->SetEvents(EventLoop::kReadable | (c.unsent.empty() ? 0u : EventLoop::kWritable));
}

// --- replies (loop thread) ---

void TGestoreServerMultipli::OnReply(int32_t idServer, const std::string& body) {
  const TEnStringList values(body);
  const int type = IntOr(ValueOf(values, "TipoMessaggio"), -1);
  std::lock_guard lock(mutex_);
  auto drop = [&](const char* why) {
    NoteLocked(std::string(why) + " (server " + std::to_string(idServer) + ")");
  };
  TRequest* r = request_.get();
  if (!r) return drop("reply while no request waits");
  if (!r->asked.count(idServer) || r->replied.count(idServer))
    return drop("reply from a server not asked or already answered");
  switch (r->type) {
    case kAskExists:
      if (type != kExistsAnswer) return drop("reply of another type");
      r->replied.insert(idServer);
      if (ValueOf(values, "Trovato") == "TRUE") r->found = true;
      break;
    case kAskLogin:
      if (type != kUserAnswer && type != kNoUserAnswer) return drop("reply of another type");
      if (type == kUserAnswer && !ascii::EqualsIgnoreCase(ValueOf(values, "Login"), r->login))
        return drop("user of another login");
      r->replied.insert(idServer);
      if (type == kUserAnswer) r->users.emplace_back(idServer, body);
      break;
    case kAskImage: {
      if (type != kImageAnswer) return drop("reply of another type");
      if (IntOr(ValueOf(values, "IDUtenteIniziale"), -1) != r->initialId ||
          IntOr(ValueOf(values, "IDUtenteFinale"), -1) != r->finalId ||
          (ValueOf(values, "Fronte") == "TRUE") != r->front)
        return drop("image of another user");
      r->replied.insert(idServer);
      const int64_t length = IntOr(ValueOf(values, "ImageLength"), -1);
      const size_t at = body.find("ImageData=");
      if (length <= 0 || at == std::string::npos) break;
      std::string data = body.substr(at + 10);
      if (data.size() >= 2 && data.compare(data.size() - 2, 2, "\r\n") == 0)
        data.resize(data.size() - 2);
      if (static_cast<int64_t>(data.size()) != length) {
        drop("image whose length differs from the one announced");
        break;
      }
      r->image = std::move(data);
      break;
    }
    default:
      return;
  }
  changed_.notify_all();
}

// --- requests ---

bool TGestoreServerMultipli::FoundOrAll() const {
  return request_->found || request_->replied.size() >= request_->asked.size();
}
bool TGestoreServerMultipli::UserOrAll() const {
  return !request_->users.empty() || request_->replied.size() >= request_->asked.size();
}
bool TGestoreServerMultipli::OneReply() const {
  return !request_->replied.empty();
}

void TGestoreServerMultipli::Wait(bool (TGestoreServerMultipli::*done)() const) {
  // Others go on while the siblings answer; what is needed afterwards is read again.
  ServerLockRelease release;
  auto finished = [&](SteadyClock::time_point& until) {
    std::lock_guard lock(mutex_);
    if (!request_) return true;
    until = request_->quiet;
    return (this->*done)() || SteadyClock::now() >= request_->quiet;
  };
  if (loop_.InLoopThread()) {
    try {
      for (;;) {
        SteadyClock::time_point until;
        if (finished(until) || loop_.Stopped()) return;
        loop_.ProcessMessagesUntil(until, [&] {
          SteadyClock::time_point ignored;
          return finished(ignored);
        });
      }
    } catch (const std::exception&) {
      return;  // waits nested too deep: the request ends with what it has
    }
  }
  std::unique_lock lock(mutex_);
  while (request_ && !(this->*done)() && SteadyClock::now() < request_->quiet)
    changed_.wait_until(lock, request_->quiet);
}

bool TGestoreServerMultipli::Begin(int type, const std::string& body, int index, TRequest request) {
  // Another request first: wait for it at most kRequestWait.
  {
    const SteadyClock::time_point until = SteadyClock::now() + kRequestWait;
    if (loop_.InLoopThread()) {
      ServerLockRelease release;
      try {
        loop_.ProcessMessagesUntil(until, [this] {
          std::lock_guard lock(mutex_);
          return !request_;
        });
      } catch (const std::exception&) {
        // Nested too deep: the other request still waits, so this one gives up.
      }
    } else {
      ServerLockRelease release;
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, until, [this] { return !request_; });
    }
  }
  std::lock_guard lock(mutex_);
  if (request_) return false;
  request.type = type;
  for (size_t i = 0; i < siblings_.size(); ++i) {
    TConnection& c = *siblings_[i];
    if (!c.open || (index >= 0 && static_cast<int>(i) != index)) continue;
    Queue(c, body);
    if (c.open) request.asked.insert(c.server.IDServer);
  }
  if (request.asked.empty()) return false;
  const SteadyClock::time_point now = SteadyClock::now();
  request.quiet = now + kRequestWait;
  request.limit = now + kLongestRequest;
  request_ = std::make_unique<TRequest>(std::move(request));
  return true;
}

TGestoreServerMultipli::TRequest TGestoreServerMultipli::End() {
  std::lock_guard lock(mutex_);
  TRequest r = std::move(*request_);
  request_.reset();
  changed_.notify_all();
  return r;
}

bool TGestoreServerMultipli::AskLoginExists(const std::string& login) {
  if (!Active()) return false;
  TRequest r;
  r.login = login;
  if (!Begin(kAskExists, "TipoMessaggio=37\r\n" + Line("Login", login), -1, std::move(r)))
    return false;
  Wait(&TGestoreServerMultipli::FoundOrAll);
  return End().found;
}

bool TGestoreServerMultipli::AskLogin(const std::string& login, const std::string& password) {
  AssertServerLockHeld();
  TRequest r;
  r.login = Trimmed(login);
  if (r.login.empty()) return false;
  const std::string body =
      "TipoMessaggio=39\r\n" + Line("Login", r.login) + Line("Password", password);
  if (!Begin(kAskLogin, body, -1, std::move(r))) return false;
  Wait(&TGestoreServerMultipli::UserOrAll);
  const TRequest done = End();
  for (const auto& [idServer, body] : done.users) {
    try {
      if (ImportUser(idServer, body, done.login)) return true;
    } catch (const std::exception& e) {
      LogQuietly("Sibling servers: user not imported: " + std::string(e.what()));
    }
  }
  return false;
}

bool TGestoreServerMultipli::AskDocumentImage(int32_t initialId, int32_t finalId, int index,
                                              bool front) {
  AssertServerLockHeld();
  if (initialId <= 0 || finalId <= 0) return false;
  TRequest r;
  r.initialId = initialId;
  r.finalId = finalId;
  r.front = front;
  const std::string body =
      "TipoMessaggio=44\r\n" + Line("IDUtenteIniziale", std::to_string(initialId)) +
      Line("IDUtenteFinale", std::to_string(finalId)) + Line("Fronte", front ? "TRUE" : "FALSE");
  if (index < 0 || !Begin(kAskImage, body, index, std::move(r))) return false;
  Wait(&TGestoreServerMultipli::OneReply);
  const TRequest done = End();
  if (!done.image) return false;
  try {
    WriteFileAtomically(GetDocumentImageFileName(finalId, front), *done.image, 0644);
  } catch (const std::exception& e) {
    LogQuietly("Sibling servers: document image not stored: " + std::string(e.what()));
    return false;
  }
  return true;
}

bool TGestoreServerMultipli::ImportUser(int32_t idServer, const std::string& body,
                                        const std::string& login) {
  TServer sibling;
  int32_t ownCode = 0;
  {
    std::lock_guard lock(mutex_);
    TConnection* c = Find(idServer);
    if (!c || !own_) return false;  // the servers were reloaded meanwhile
    sibling = c->server;
    ownCode = own_->Code;
  }
  const TEnStringList values(body);
  const std::optional<int64_t> balance = Int64Of(values.Values("Balance"));
  if (!balance) {
    NoteRefused("user whose balance is not a whole number");
    return false;
  }
  const int32_t remoteId = IntOr(ValueOf(values, "IDUser"), 0);
  if (remoteId <= 0) return false;
  const std::string log = WireToLog(values.Values("TransfersLog"));

  TdmDBCommon& db = *dmDBCommon;
  const TSqlDialect dialect = db.Dialect();
  const TTableDef& users = *FindTable("Users");
  // A customer who came from here before returns to his row: only a row moved away
  // (Transfer set) that has the login asked.
  int32_t idUser = ReturningID(log, ownCode);
  if (idUser > 0) {
    auto q = db.NewQuery("Select IDUser From Users Where IDUser=? And Transfer<>0 And Login=?",
                         {idUser, login});
    q->Open();
    if (q->Eof()) idUser = 0;
  }
  // Another customer of this server with that login keeps it (rows moved away do not).
  auto other = db.NewQuery(
      "Select IDUser From Users Where Login=? And (Transfer=? Or Transfer Is Null) And IDUser<>?",
      {login, false, idUser});
  other->Open();
  if (!other->Eof()) {
    NoteRefused("user whose login another customer has here");
    return false;
  }

  std::vector<std::pair<std::string, TDbParam>> columns;
  for (const TColumnDef& col : users.columns) {
    if (std::find(std::begin(kComputedColumns), std::end(kComputedColumns), col.name) !=
        std::end(kComputedColumns))
      continue;
    if (values.IndexOfName(col.name) < 0) continue;
    // The login is the one asked, whatever the reply's spelling.
    const std::string text = col.name == "Login" ? login : ValueOf(values, col.name);
    if (auto v = ColumnValue(col.type, text)) columns.emplace_back(col.name, std::move(*v));
  }
  const TServerConfig& config = *ServerConfig;
  auto chosen = [](int64_t byName, int32_t setting, int64_t lowest) {
    return byName > 0 ? byName : setting > 0 ? setting : lowest;
  };
  columns.emplace_back("Balance", TDbParam(Money::FromUnits(*balance * 100)));
  columns.emplace_back(
      "IDWeeklyRatePlan",
      TDbParam(chosen(FindWeeklyRatePlanByName(ValueOf(values, "NomePianoTariffario")),
                      config.IDDefaultWeeklyRatePlan, GetFirstWeeklyRatePlanID())));
  columns.emplace_back(
      "IDWIFIWeeklyRatePlan",
      TDbParam(chosen(FindWeeklyRatePlanByName(ValueOf(values, "NomePianoTariffarioWIFI")),
                      config.IDWIFIDefaultWeeklyRatePlan, GetFirstWeeklyRatePlanID())));
  columns.emplace_back("IDGroup", TDbParam(chosen(FindGroupByName(ValueOf(values, "NomeGruppo")),
                                                  config.IDDefaultUserGroup, GetFirstGroupID())));
  std::string note = values.Values("Note");
  std::replace(note.begin(), note.end(), '\xA7', '\r');
  columns.emplace_back("Note", TDbParam(note));
  columns.emplace_back("Transfer", TDbParam(false));
  columns.emplace_back("TransfersLog",
                       TDbParam(log + TransferLogLine(remoteId, sibling.Code, ownCode) + "\r\n"));

  if (idUser > 0) {
    std::string sql = "Update Users Set ";
    TDbParams params;
    for (size_t i = 0; i < columns.size(); ++i) {
      sql += (i ? ", " : "") + dialect.QuoteSQLName(columns[i].first) + "=?";
      params.push_back(columns[i].second);
    }
    sql += " Where IDUser=?";
    params.push_back(idUser);
    db.ExecSQL(sql, params);
  } else {
    std::string names, places;
    TDbParams params;
    for (size_t i = 0; i < columns.size(); ++i) {
      names += (i ? ", " : "") + dialect.QuoteSQLName(columns[i].first);
      places += i ? ", ?" : "?";
      params.push_back(columns[i].second);
    }
    db.ExecSQL("Insert Into Users (" + names + ") Values (" + places + ")", params);
  }
  // The sibling marks the customer as moved here.
  {
    std::lock_guard lock(mutex_);
    if (TConnection* c = Find(idServer))
      Queue(*c, "TipoMessaggio=42\r\n" + Line("IDUser", std::to_string(remoteId)) +
                    Line("CodiceServerRemoto", std::to_string(ownCode)));
  }
  NotifyManagers(kSectionBalances);
  return true;
}

// --- the siblings' requests ---

namespace {

std::string PeerOf(TMessageContext& ctx) {
  return ctx.Server.PeerAddress(ctx.Connection);
}

// The federation when it runs and the request comes from one of its siblings.
TGestoreServerMultipli* ServingFor(TMessageContext& ctx) {
  TGestoreServerMultipli* f = GestoreServerMultipli.TryGet();
  if (!f || !f->Active() || !f->IsSiblingAddress(PeerOf(ctx))) return nullptr;
  return f;
}

void LoginExists(TMessageContext& ctx) {
  if (!ServingFor(ctx)) return;
  auto q = dmDBCommon->NewQuery(
      "Select IDUser From Users Where (Transfer=? Or Transfer Is Null) And Login=?",
      {false, Trimmed(ctx.Values.Values("Login"))});
  q->Open();
  ctx.SendReply(std::string("TipoMessaggio=38\r\nTrovato=") + (q->Eof() ? "FALSE" : "TRUE") +
                "\r\n");
}

void LoginCheck(TMessageContext& ctx) {
  TGestoreServerMultipli* f = ServingFor(ctx);
  if (!f) return;
  const std::string login = Trimmed(ctx.Values.Values("Login"));
  const std::string password = ctx.Values.Values("Password");
  if (login.empty() || password.empty()) {
    ctx.SendReply("TipoMessaggio=41\r\n");
    return;
  }
  // The customer login carries the digest; a clear password is matched as it is.
  const char* passwordColumn = password.size() == 32 ? "PasswordMD5" : "Password";
  auto q = dmDBCommon->NewQuery(std::string("Select * From Users Where (Transfer=? Or Transfer "
                                            "Is Null) And Login=? And ") +
                                    passwordColumn + "=?",
                                {false, login, password});
  q->Open();
  if (q->Eof()) {
    ctx.SendReply("TipoMessaggio=41\r\n");
    return;
  }
  std::string reply = "TipoMessaggio=40\r\n";
  for (const std::string& name : q->FieldNames()) {
    if (ascii::EqualsIgnoreCase(name, "Balance")) continue;
    const std::string value = q->FieldByName(name).AsString();
    // Line drops the line breaks of every other value.
    const bool keepsLines =
        ascii::EqualsIgnoreCase(name, "Note") || ascii::EqualsIgnoreCase(name, "TransfersLog");
    reply += Line(name, keepsLines ? LinesToWire(value) : value);
  }
  const TDbQuery& u = *q;
  reply += Line(
      "Balance",
      std::to_string(static_cast<int64_t>(std::llround(u.FieldByName("Balance").AsFloat() * 100))));
  reply += Line("NomePianoTariffario",
                GetWeeklyRatePlanName(u.FieldByName("IDWeeklyRatePlan").AsInteger()));
  reply += Line("NomePianoTariffarioWIFI",
                GetWeeklyRatePlanName(u.FieldByName("IDWIFIWeeklyRatePlan").AsInteger()));
  reply += Line("NomeGruppo", GetGroupName(u.FieldByName("IDGroup").AsInteger()));
  f->RememberAnswer(PeerOf(ctx), static_cast<int32_t>(u.FieldByName("IDUser").AsInteger()));
  ctx.SendReply(reply);
}

void TakenOver(TMessageContext& ctx) {
  TGestoreServerMultipli* f = ServingFor(ctx);
  if (!f) return;
  const std::string peer = PeerOf(ctx);
  const int32_t idUser = IntOr(ValueOf(ctx.Values, "IDUser"), 0);
  const std::optional<TServer> sibling = f->SiblingAt(peer);
  // Only the customer this sibling was given, and only in its own name.
  if (idUser <= 0 || !sibling || !f->AnsweredTo(peer, idUser) ||
      IntOr(ValueOf(ctx.Values, "CodiceServerRemoto"), INT32_MIN) != sibling->Code) {
    f->NoteRefused("takeover of a user not given to " + peer);
    return;
  }
  TdmDBCommon& db = *dmDBCommon;
  auto q = db.NewQuery("Select TransfersLog From Users Where IDUser=?", {idUser});
  q->Open();
  if (q->Eof()) return;
  const std::string log = q->FieldByName("TransfersLog").AsString() +
                          TransferLogLine(idUser, f->OwnCode(), sibling->Code) + "\r\n";
  db.ExecSQL("Update Users Set Transfer=?, TransfersLog=? Where IDUser=?", {true, log, idUser});
  NotifyManagers(kSectionBalances);
}

bool ListSenderAllowed(std::string_view address) {
  const TServerConfig* config = ServerConfig.TryGet();
  if (!config || address.empty()) return false;
  std::string_view list = config->SiblingListSenders;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (ascii::Trim(list.substr(start, end - start)) == address) return true;
    start = end + 1;
  }
  return false;
}

void ServerList(TMessageContext& ctx) {
  TGestoreServerMultipli* f = GestoreServerMultipli.TryGet();
  if (f && f->SiblingCount() > 0) return;  // siblings known: nothing changes
  const std::string peer = PeerOf(ctx);
  if (!ListSenderAllowed(peer)) {
    if (f) f->NoteRefused("server list from " + peer + ", not a list sender");
    return;
  }
  const int32_t count = IntOr(ValueOf(ctx.Values, "NumeroServer"), -1);
  if (count <= 0 || count > TGestoreServerMultipli::kMaxListedServers) return;
  struct TRow {
    std::string name, address;
    int32_t code;
  };
  std::vector<TRow> rows;
  for (int32_t i = 1; i <= count; ++i) {
    const std::string n = "Server" + std::to_string(i);
    TRow row{ValueOf(ctx.Values, n + ".Name"), ValueOf(ctx.Values, n + ".Address"),
             IntOr(ValueOf(ctx.Values, n + ".Code"), INT32_MIN)};
    if (row.code == INT32_MIN || row.address.empty()) return;  // the whole list or nothing
    rows.push_back(std::move(row));
  }
  TdmDBCommon& db = *dmDBCommon;
  for (const TRow& row : rows)
    db.ExecSQL("Insert Into Servers (Name, Address, Code) Values (?, ?, ?)",
               {row.name, row.address, std::to_string(row.code)});
  ServerConfig->UseMultipleServers = true;
  try {
    ServerConfig->Save();
  } catch (const std::exception& e) {
    LogQuietly(std::string("Sibling servers: the configuration cannot be saved: ") + e.what());
  }
  ApplySiblingConfiguration();
  NotifyManagers(kSectionClientsAndServers);
}

void DocumentImage(TMessageContext& ctx) {
  if (!ServingFor(ctx)) return;
  const int32_t initial = IntOr(ValueOf(ctx.Values, "IDUtenteIniziale"), 0);
  const std::string finalText = ValueOf(ctx.Values, "IDUtenteFinale");
  const bool front = ValueOf(ctx.Values, "Fronte") == "TRUE";
  if (initial <= 0 || IntOr(finalText, 0) <= 0) return;
  const std::string data = TryReadWholeFile(GetDocumentImageFileName(initial, front)).value_or("");
  ctx.SendReply("TipoMessaggio=45\r\n" + Line("IDUtenteIniziale", std::to_string(initial)) +
                Line("IDUtenteFinale", finalText) + Line("Fronte", front ? "TRUE" : "FALSE") +
                Line("ImageLength", std::to_string(data.size())) + "ImageData=" + data + "\r\n");
}

void ConsoleLoginExists(TMessageContext& ctx) {
  TGestoreServerMultipli* f = GestoreServerMultipli.TryGet();
  const bool exists = f && f->AskLoginExists(Trimmed(ctx.Values.Values("Login")));
  ctx.SendReply(std::string("Exists=") + (exists ? "TRUE" : "FALSE"));
}

}  // namespace

void RegisterSiblingMessages(TSocketsManager& server) {
  server.RegisterHandler(kAskExists, LoginExists);
  server.RegisterHandler(kAskLogin, LoginCheck);
  server.RegisterHandler(42, TakenOver);
  server.RegisterHandler(43, ServerList);
  server.RegisterHandler(kAskImage, DocumentImage);
  server.RegisterHandler(228, [](TMessageContext& ctx) {
    try {
      ConsoleLoginExists(ctx);
    } catch (const std::exception&) {
      ctx.ReplyCommandError(ctx.Entry.label);
    }
  });
}

void InstallSiblingCheck(TPeerGate& gate) {
  gate.SetSiblingCheck([](std::string_view address) {
    TGestoreServerMultipli* f = GestoreServerMultipli.TryGet();
    if (f && f->IsSiblingAddress(address)) return true;
    return (!f || f->SiblingCount() == 0) && ListSenderAllowed(address);
  });
}

void FetchMovedUserImage(const TEnStringList& values) {
  TGestoreServerMultipli* f = GestoreServerMultipli.TryGet();
  if (!f) return;
  std::string log = values.Values("TransfersLog");
  const std::string first = log.substr(0, log.find_first_of("\r\n\xA7"));
  const auto id = RecordField(first, "IDUser");
  const auto sender = RecordField(first, "Mittente");
  if (!id || !sender) return;
  const int index = f->IndexOfServerCode(IntOr(*sender, INT32_MIN));
  const int32_t idUser = IntOr(ValueOf(values, "IDUser"), 0);
  if (index < 0 || idUser <= 0) return;
  f->AskDocumentImage(IntOr(*id, 0), idUser, index, ValueOf(values, "Fronte") == "TRUE");
}

void ApplySiblingConfiguration() {
  ServerLockGuard lock(ServerLock());
  const bool wanted = ServerConfig->UseMultipleServers;
  TGestoreServerMultipli* f = GestoreServerMultipli.TryGet();
  if (!f) {
    if (!wanted) return;
    TGestoreServerMultipli::TOptions options;
    options.port = ListeningPort(TGestoreServerMultipli::kDefaultPort);
    GestoreServerMultipli.Set(
        std::make_unique<TGestoreServerMultipli>(EngineLoop(), options, true));
    return;
  }
  f->LoadServers();
  if (wanted)
    f->Start();
  else
    f->Stop();
}

void AttachSiblingServers(TEngineSequence& sequence) {
  sequence.AttachStart(StartStepId::GestoreServerMultipli, [] {
    ServerLockGuard lock(ServerLock());
    TGestoreServerMultipli::TOptions options;
    options.port = ListeningPort(TGestoreServerMultipli::kDefaultPort);
    GestoreServerMultipli.Set(std::make_unique<TGestoreServerMultipli>(
        EngineLoop(), options, ServerConfig->UseMultipleServers));
    if (TSocketsManager* server = SocketsManager.TryGet()) {
      RegisterSiblingMessages(*server);
      InstallSiblingCheck(server->Gate());
    }
    return true;
  });
  sequence.AttachStop(StopStepId::GestoreServerMultipli, [] { GestoreServerMultipli.Reset(); });
  sequence.AttachRelease([] { GestoreServerMultipli.Reset(); });
}

}  // namespace qw
