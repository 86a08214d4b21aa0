#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "datastore/DbConnection.h"
#include "datastore/StatementCache.h"

namespace qw {

// The waits between attempts to open a new link: the first, doubled after each failed
// attempt up to the longest.
struct TReconnectBackoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{8000};
};

// The database module's connection as its callers hold it: every call goes to the link it
// keeps (a backend connection), and the link's failures are watched. A failure that says
// the link itself is gone (IsLostConnection) ends the link at once, with its prepared
// statements; the loss is logged once ("Connection to the database lost : " + the failure)
// and a thread of the keeper opens a new link through the opener, waiting between
// attempts (TReconnectBackoff). The new link takes the old one's place at the next call
// made with no transaction open, and the end of the outage is logged once ("Connection to
// the database restored after " + seconds + " s", level 1). Meanwhile every call raises
// EDatabaseLost at once, so the requests that meet the outage fail without waiting.
//
// A transaction that was open when the link went is gone with it (the database undid it):
// its commit raises EDatabaseLost, its rollbacks do nothing, and while it is open
// Connected() stays true, so that its owner can end it, and the new link waits for that.
//
// Used like any connection, by one thread at a time under ServerLock. The opener runs on
// the keeper's thread, off the lock: it must neither log nor take the lock, and it should
// give up within a few seconds (a login timeout). Destroying the keeper waits for an
// attempt under way.
class TConnectionKeeper : public TDbConnection {
 public:
  using TOpener = std::function<std::unique_ptr<TDbConnection>()>;

  TConnectionKeeper(std::unique_ptr<TDbConnection> link, TOpener opener,
                    TReconnectBackoff backoff = {});
  ~TConnectionKeeper() override;

  // Takes the new link when one is open and no transaction of the lost one is; true when
  // a link is held afterwards.
  bool Recover();
  // True from the loss of the link until a new one took its place.
  bool Lost() const { return !link_; }
  // The link held now: none while lost.
  TDbConnection* Link() { return link_.get(); }
  // Gives the link away (none while lost); the keeper is then lost for good.
  std::unique_ptr<TDbConnection> ReleaseLink();

  // TDbConnection
  TDBKind Kind() const override { return kind_; }
  bool Connected() const override;
  // Closes the link and stops opening new ones.
  void Close() override;
  int64_t Execute(const std::string& sql) override;
  TDbResult Query(const std::string& sql) override;
  int64_t Execute(const std::string& sql, const TDbParams& params) override;
  TDbResult Query(const std::string& sql, const TDbParams& params) override;
  void ForgetStatements() override;
  TStatementCacheInfo StatementCache() const override;
  void SetStatementCacheCapacity(size_t capacity) override;
  int64_t LastInsertId() override;
  void BeginWork() override;
  void CommitWork() override;
  void RollbackWork() override;
  void SetSavepoint(const std::string& name) override;
  void RollbackToSavepoint(const std::string& name) override;
  void ReleaseSavepoint(const std::string& name) override;

 private:
  // The link, after taking a new one when it is due; raises EDatabaseLost while none.
  TDbConnection& Live();
  // Runs call on the link; a failure that says the link is gone ends it.
  template <typename Call>
  auto Guarded(Call call);
  void LoseLink(const std::string& why);
  void StopReopening();
  // The reopening thread: attempts until one opens a link or it is told to stop.
  void Reopen(std::stop_token stop);

  // Constant after construction.
  const TDBKind kind_;
  const TOpener opener_;
  const TReconnectBackoff backoff_;

  // The calling thread's (under ServerLock).
  std::unique_ptr<TDbConnection> link_;
  size_t cacheCapacity_ = kDefaultStatementCacheCapacity;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lostAt_;

  // Shared with the reopening thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::unique_ptr<TDbConnection> reopened_;

  // Last: stopped and joined before the members it uses go.
  std::jthread reopener_;
};

}  // namespace qw
