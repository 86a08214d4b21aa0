#include "sessions/ConsoleWorkstationCommands.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "CommonQuaywise/AddressHelpers.h"
#include "CommonQuaywise/ConsoleSections.h"
#include "CommonQuaywise/EnStringList.h"
#include "CommonQuaywise/EngineLoops.h"
#include "CommonQuaywise/ErrorLog.h"
#include "CommonQuaywise/RecordPostazione.h"
#include "CommonQuaywise/ServerConfig.h"
#include "CommonQuaywise/ServerHelpers.h"
#include "CommonQuaywise/WakeOnLan.h"
#include "datastore/DbValue.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"
#include "sessions/ConnectionManager.h"
#include "sessions/GestorePostazioni.h"
#include "sessions/SocketsManager.h"

namespace qw {

namespace {

constexpr const char* kLogoutLabel = "LogoutFromManager";
constexpr std::chrono::milliseconds kWakeInterval{1500};

int64_t IntField(TDbQuery& q, const char* name) {
  const TDbValue v = q.FieldByName(name);
  return v.IsNull() ? 0 : v.AsInteger();
}

// A number the console must send; raises when it is missing or no number.
int32_t RequiredInt(const TMessageContext& ctx, const char* name) {
  return ctx.Values.IntValue(name);
}

// Runs a labelled request: a failure answers the console with the label.
template <class Fn>
void Labelled(TMessageContext& ctx, const char* label, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LogQuietly(std::string(label) + " : " + e.what());
    ctx.ReplyCommandError(label);
  }
}

std::string Notice(int32_t number) {
  return "TipoMessaggio=" + std::to_string(number) + "\r\n";
}

// The server's own computer is marked in the flags the console sets.
int32_t WithOwnComputerFlag(int32_t flags, const std::string& computerName) {
  if (!computerName.empty() &&
      ascii::UpperCase(ascii::Trim(computerName)) == ascii::UpperCase(GetLocalComputerName()))
    flags |= kFlagServerComputer;
  return flags;
}

TDbParam TextOrNull(const std::string& text) {
  return text.empty() ? TDbParam() : TDbParam(text);
}

// Closes the session on a workstation (202 and, without its reply, 204, 206, 208). False
// when the workstation does not exist.
bool LogoutWorkstation(TMessageContext& ctx, bool reply) {
  const int32_t idWorkstation = RequiredInt(ctx, "IDWorkstation");
  auto row = GestorePostazioni->FindByID(idWorkstation, true);
  if (row->Eof()) return false;
  const int32_t idUser = static_cast<int32_t>(IntField(*row, "IDUser"));
  const int32_t flags = static_cast<int32_t>(IntField(*row, "InfoFlags"));
  TConnectionManager& manager = *ConnectionManager;
  const int index = idUser > 0 ? manager.IndexOfUser(idUser) : -1;
  if (index >= 0) {
    if (flags & kFlagSessionOpen) {
      TConnectedUser& s = manager.Session(index);
      const int32_t kind = s.ConncectionType;
      std::string text;
      if (kind == kConnectionRemoteLocation && !s.DisconnectSent) {
        // The access server ends it; a second request closes it here.
        s.SendRADIUSDisconnectMessage();
      } else {
        const bool wired = kind == kConnectionWired || kind == kConnectionSecondLan;
        manager.LogoutUser(idUser, wired ? "TipoMessaggio=3" : "", text);
        ctx.Server.NotifyManagers(kSectionsSession);
      }
    }
    if (reply) ctx.SendReply("OK");
    return true;
  }
  const int32_t kind = static_cast<int32_t>(IntField(*row, "ConncectionType"));
  TdmDBCommon& db = *dmDBCommon;
  if (kind == kConnectionHotspotLan || kind == kConnectionRemoteLocation) {
    GestorePostazioni->DeleteWorkstation(idWorkstation);
  } else {
    int32_t released = flags & ~(kFlagSessionOpen | kFlagLockedUntilPaid);
    auto user = db.NewQuery("Select NavigationMode, Balance From Users Where IDUser=?", {idUser});
    user->Open();
    if (!user->Eof() && ServerConfig->LockworkstationsAwaitingBalance &&
        IntField(*user, "NavigationMode") == 0 && !user->FieldByName("Balance").IsNull() &&
        user->FieldByName("Balance").AsMoney() < Money())
      released |= kFlagLockedUntilPaid;
    db.ExecSQL("Update Workstations Set InfoFlags=? Where IDWorkstation=?",
               {released, idWorkstation});
  }
  if (idUser > 0) db.ExecSQL("Update Users Set Logged=? Where IDUser=?", {false, idUser});
  ctx.Server.NotifyManagers(kSectionsSession);
  if (reply) ctx.SendReply("InfoFlags=" + std::to_string(flags));
  return true;
}

void LogoutFromManager(TMessageContext& ctx) {
  Labelled(ctx, kLogoutLabel, [&] {
    if (!LogoutWorkstation(ctx, true)) throw std::runtime_error("no such workstation");
  });
}

// 204, 206, 208: the session closed, then the notice to the workstation.
void LogoutThenNotice(TMessageContext& ctx, int32_t notice) {
  Labelled(ctx, kLogoutLabel, [&] {
    if (!LogoutWorkstation(ctx, false)) throw std::runtime_error("no such workstation");
    ctx.Server.SendToWorkstation(RequiredInt(ctx, "IDWorkstation"), Notice(notice));
    ctx.SendReply("OK");
  });
}

// 203, 205, 207, 209: every session closed, then the notice to every workstation.
void LogoutAllThenNotice(TMessageContext& ctx, int32_t notice) {
  Labelled(ctx, ctx.Entry.label, [&] {
    ConnectionManager->LogoutAll();
    ctx.Server.SendToAllWorkstations(Notice(notice));
    ctx.SendReply("OK");
    ctx.Server.NotifyManagers(kSectionsSession);
  });
}

void RemoveWorkstation(TMessageContext& ctx) {
  Labelled(ctx, ctx.Entry.label, [&] {
    const int32_t id = RequiredInt(ctx, "IDWorkstation");
    auto row = GestorePostazioni->FindByID(id, true);
    if (row->Eof()) throw std::runtime_error("no such workstation");
    if (IntField(*row, "InfoFlags") & kFlagSessionOpen) {
      std::string text;
      ConnectionManager->LogoutUser(static_cast<int32_t>(IntField(*row, "IDUser")),
                                    "TipoMessaggio=3", text);
    }
    GestorePostazioni->DeleteWorkstation(id);
    ctx.Server.NotifyManagers(kSectionWorkstations);
    ctx.SendReply("OK");
  });
}

void EditWorkstation(TMessageContext& ctx) {
  const TEnStringList& v = ctx.Values;
  const std::string name = v.StringValue("ComputerName");
  dmDBCommon->ExecSQL(
      "Update Workstations Set ComputerName=?, MacAddress=?, IDWorkstationType=?, InfoFlags=?, "
      "Alias=?, PublicHostName=?, IDWeeklyRatePlan=?, IDGroup=?, IDKioskGroup=? Where "
      "IDWorkstation=?",
      {name, TextOrNull(v.StringValue("MacAddress", true)), v.IntValue("IDWorkstationType"),
       WithOwnComputerFlag(v.IntValue("InfoFlags"), name), TextOrNull(v.StringValue("Alias", true)),
       TextOrNull(v.StringValue("PublicHostName", true)), v.IntValue("IDWeeklyRatePlan", true, 0),
       v.IntValue("IDGroup", true, 0), v.IntValue("IDKioskGroup", true, 0),
       v.IntValue("IDWorkstation")});
  ctx.Server.NotifyManagers(kSectionWorkstations);
  ctx.SendReply("OK");
}

void AddWorkstation(TMessageContext& ctx) {
  Labelled(ctx, ctx.Entry.label, [&] {
    const TEnStringList& v = ctx.Values;
    const std::string name = v.StringValue("ComputerName");
    const int32_t type = v.IntValue("IDWorkstationType");
    const int32_t flags = v.IntValue("InfoFlags");
    TDbParam mac;
    if ((type == kWorkstationPC || type == 8) && (flags & kFlagWindowsClient)) {
      std::string text(ascii::Trim(v.StringValue("MacAddress", true)));
      if (text == "00-00-00-00-00-00") text = std::string(ascii::Trim(GetRemoteMacAddress(name)));
      mac = TDbParam(text);
    }
    dmDBCommon->ExecSQL(
        "Insert Into Workstations (ComputerName, MacAddress, IDWorkstationType, InfoFlags, Alias, "
        "PublicHostName) Values (?, ?, ?, ?, ?, ?)",
        {name, mac, type, WithOwnComputerFlag(flags, name),
         TextOrNull(v.StringValue("Alias", true)),
         TextOrNull(v.StringValue("PublicHostName", true))});
    ctx.Server.NotifyManagers(kSectionWorkstations);
    ctx.SendReply("OK");
  });
}

void ToggleMaintenance(TMessageContext& ctx) {
  Labelled(ctx, ctx.Entry.label, [&] {
    const int32_t id = RequiredInt(ctx, "IDWorkstation");
    auto row = GestorePostazioni->FindByID(id, true);
    if (row->Eof()) throw std::runtime_error("no such workstation");
    const int32_t flags = static_cast<int32_t>(IntField(*row, "InfoFlags")) ^ kFlagMaintenance;
    if ((flags & kFlagOnline) && (flags & kFlagMaintenance))
      ctx.Server.SendToWorkstation(id, Notice(27));
    dmDBCommon->ExecSQL("Update Workstations Set InfoFlags=? Where IDWorkstation=?", {flags, id});
    ctx.Server.SendToWorkstation(id, "TipoMessaggio=60\r\nInfoflags=" + std::to_string(flags));
    ctx.Server.NotifyManagers(kSectionWorkstations);
    ctx.SendReply("OK");
  });
}

void AlertWorkstation(TMessageContext& ctx, bool all) {
  Labelled(ctx, ctx.Entry.label, [&] {
    const std::string text =
        "TipoMessaggio=63\r\n" + ctx.Server.GetAlertText(RequiredInt(ctx, "IDUserAlert"), false);
    if (all)
      ctx.Server.SendToAllWorkstations(text);
    else
      ctx.Server.SendToWorkstation(RequiredInt(ctx, "IDWorkstation"), text);
    ctx.SendReply("OK");
  });
}

// The Wake-on-LAN packets still to send, one per tick of the engine loop's timer.
class TWakeQueue : public std::enable_shared_from_this<TWakeQueue> {
 public:
  void Add(std::deque<std::string> macs) {
    std::lock_guard lock(mutex_);
    for (std::string& mac : macs) pending_.push_back(std::move(mac));
    if (!timer_)
      timer_ = std::make_unique<EventLoop::Timer>(
          EngineLoop(), kWakeInterval, [this] { Tick(); }, false);
    if (!timer_->Enabled() && !pending_.empty()) {
      // The first goes with the next turn of the loop, after the reply.
      EngineLoop().Post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Tick();
      });
      timer_->SetEnabled(true);
    }
  }

 private:
  void Tick() {
    std::string mac;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        if (timer_) timer_->SetEnabled(false);
        return;
      }
      mac = std::move(pending_.front());
      pending_.pop_front();
    }
    try {
      SendWakeOnLan(mac);
    } catch (const std::exception& e) {
      LogQuietly("Wake-on-LAN to " + mac + " failed: " + e.what());
    }
  }

  std::mutex mutex_;
  std::deque<std::string> pending_;
  std::unique_ptr<EventLoop::Timer> timer_;
};

void WakeOnLan(TMessageContext& ctx, TWakeQueue& queue) {
  Labelled(ctx, ctx.Entry.label, [&] {
    const int32_t id = ctx.Values.IntValue("IDWorkstation", true, 0);
    auto rows = id >= 1 ? dmDBCommon->NewQuery(
                              "Select MacAddress From Workstations Where IDWorkstation=?", {id})
                        : dmDBCommon->NewQuery(
                              "Select MacAddress From Workstations Where IDWorkstationType=? "
                              "Order By IDWorkstation",
                              {kWorkstationPC});
    rows->Open();
    std::deque<std::string> macs;
    for (; !rows->Eof(); rows->Next()) {
      const TDbValue mac = rows->FieldByName("MacAddress");
      if (!mac.IsNull() && IsWakeableMac(ascii::Trim(mac.AsString())))
        macs.emplace_back(ascii::Trim(mac.AsString()));
    }
    ctx.SendReply("Ok");
    queue.Add(std::move(macs));
  });
}

}  // namespace

bool IsWakeableMac(std::string_view mac) {
  if (mac.size() != 17) return false;
  bool zero = true;
  for (size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    if (i % 3 == 2) {
      if (c != '-' && c != ':') return false;
    } else {
      if (ascii::HexDigitValue(c) < 0) return false;
      if (c != '0') zero = false;
    }
  }
  return !zero;
}

void RegisterConsoleWorkstationCommands(TSocketsManager& server) {
  server.RegisterHandler(201, [](TMessageContext& ctx) {
    ctx.Server.NotifyManagers(ctx.Values.IntValue("Sections", true, 0));
  });
  server.RegisterHandler(202, LogoutFromManager);
  server.RegisterHandler(203, [](TMessageContext& ctx) { LogoutAllThenNotice(ctx, 3); });
  server.RegisterHandler(204, [](TMessageContext& ctx) { LogoutThenNotice(ctx, 7); });
  server.RegisterHandler(205, [](TMessageContext& ctx) { LogoutAllThenNotice(ctx, 7); });
  server.RegisterHandler(206, [](TMessageContext& ctx) { LogoutThenNotice(ctx, 8); });
  server.RegisterHandler(207, [](TMessageContext& ctx) { LogoutAllThenNotice(ctx, 8); });
  server.RegisterHandler(208, [](TMessageContext& ctx) { LogoutThenNotice(ctx, 27); });
  server.RegisterHandler(209, [](TMessageContext& ctx) { LogoutAllThenNotice(ctx, 27); });
  server.RegisterHandler(210, RemoveWorkstation);
  server.RegisterHandler(211, EditWorkstation);
  server.RegisterHandler(212, AddWorkstation);
  server.RegisterHandler(214, ToggleMaintenance);
  server.RegisterHandler(236, [](TMessageContext& ctx) { AlertWorkstation(ctx, false); });
  server.RegisterHandler(237, [](TMessageContext& ctx) { AlertWorkstation(ctx, true); });
  server.RegisterHandler(240, [queue = std::make_shared<TWakeQueue>()](TMessageContext& ctx) {
    WakeOnLan(ctx, *queue);
  });
}

}  // namespace qw
