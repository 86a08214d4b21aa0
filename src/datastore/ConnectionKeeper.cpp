#include "datastore/ConnectionKeeper.h"

#include <algorithm>
#include <utility>

#include "CommonQuaywise/ErrorLog.h"

namespace qw {

namespace {

const char* const kLinkLost = "The connection to the database is lost";
const char* const kTransactionLost = "The transaction was lost with the connection to the database";

}  // namespace

TConnectionKeeper::TConnectionKeeper(std::unique_ptr<TDbConnection> link, TOpener opener,
                                     TReconnectBackoff backoff)
    : kind_(link ? link->Kind() : kDbEmbedded),
      opener_(std::move(opener)),
      backoff_(backoff),
      link_(std::move(link)) {}

TConnectionKeeper::~TConnectionKeeper() {
  StopReopening();
}

bool TConnectionKeeper::Connected() const {
  if (link_) return link_->Connected();
  // A transaction that went with the link is still to be ended by its owner.
  return TransactionDepth() > 0;
}

bool TConnectionKeeper::Recover() {
  if (link_) return true;
  if (closed_ || TransactionDepth() > 0) return false;
  std::unique_ptr<TDbConnection> fresh;
  {
    std::lock_guard lock(mutex_);
    fresh = std::move(reopened_);
  }
  if (!fresh) return false;
  StopReopening();  // it has ended: it hands over one link only
  fresh->SetStatementCacheCapacity(cacheCapacity_);
  link_ = std::move(fresh);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - lostAt_);
  LogQuietly("Connection to the database restored after " + std::to_string(seconds.count()) + " s",
             kLogNotice);
  return true;
}

std::unique_ptr<TDbConnection> TConnectionKeeper::ReleaseLink() {
  StopReopening();
  closed_ = true;
  return std::move(link_);
}

void TConnectionKeeper::Close() {
  StopReopening();
  closed_ = true;
  if (link_) link_->Close();
}

TDbConnection& TConnectionKeeper::Live() {
  if (!link_) Recover();
  if (!link_) throw EDatabaseLost(kLinkLost);
  return *link_;
}

template <typename Call>
auto TConnectionKeeper::Guarded(Call call) {
  TDbConnection& link = Live();
  try {
    return call(link);
  } catch (const EDatabaseError& e) {
    // The link's own frames are gone by now: it may go.
    if (IsLostConnection(kind_, e)) LoseLink(e.what());
    throw;
  }
}

void TConnectionKeeper::LoseLink(const std::string& why) {
  link_.reset();
  lostAt_ = std::chrono::steady_clock::now();
  LogQuietly("Connection to the database lost : " + why);
  if (closed_ || !opener_) return;
  {
    std::lock_guard lock(mutex_);
    reopened_.reset();
  }
  reopener_ = std::jthread([this](std::stop_token stop) { Reopen(std::move(stop)); });
}

void TConnectionKeeper::StopReopening() {
  if (!reopener_.joinable()) return;
  reopener_.request_stop();
  reopener_.join();
}

void TConnectionKeeper::Reopen(std::stop_token stop) {
  std::chrono::milliseconds wait = backoff_.first;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The server that just went away is given a moment before each attempt.
    wake_.wait_for(lock, stop, wait, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    std::unique_ptr<TDbConnection> link;
    try {
      link = opener_();
    } catch (const std::exception&) {
      // Still away: the next attempt says more. The outage is logged once, by the caller.
    }
    lock.lock();
    if (link) {
      reopened_ = std::move(link);
      return;
    }
    wait = std::min(wait * 2, backoff_.longest);
  }
}

int64_t TConnectionKeeper::Execute(const std::string& sql) {
  return Guarded([&](TDbConnection& c) { return c.Execute(sql); });
}

TDbResult TConnectionKeeper::Query(const std::string& sql) {
  return Guarded([&](TDbConnection& c) { return c.Query(sql); });
}

int64_t TConnectionKeeper::Execute(const std::string& sql, const TDbParams& params) {
  return Guarded([&](TDbConnection& c) { return c.Execute(sql, params); });
}

TDbResult TConnectionKeeper::Query(const std::string& sql, const TDbParams& params) {
  return Guarded([&](TDbConnection& c) { return c.Query(sql, params); });
}

void TConnectionKeeper::ForgetStatements() {
  if (link_) link_->ForgetStatements();
}

TStatementCacheInfo TConnectionKeeper::StatementCache() const {
  if (link_) return link_->StatementCache();
  return {0, cacheCapacity_, 0, 0};
}

void TConnectionKeeper::SetStatementCacheCapacity(size_t capacity) {
  cacheCapacity_ = std::max<size_t>(capacity, 1);
  if (link_) link_->SetStatementCacheCapacity(capacity);
}

int64_t TConnectionKeeper::LastInsertId() {
  return Guarded([](TDbConnection& c) { return c.LastInsertId(); });
}

void TConnectionKeeper::BeginWork() {
  Guarded([](TDbConnection& c) { c.BeginWork(); });
}

void TConnectionKeeper::CommitWork() {
  if (!link_) throw EDatabaseLost(kTransactionLost);
  Guarded([](TDbConnection& c) { c.CommitWork(); });
}

void TConnectionKeeper::RollbackWork() {
  // Gone with the link: the database undid it.
  if (!link_) return;
  Guarded([](TDbConnection& c) { c.RollbackWork(); });
}

void TConnectionKeeper::SetSavepoint(const std::string& name) {
  Guarded([&](TDbConnection& c) { c.SetSavepoint(name); });
}

void TConnectionKeeper::RollbackToSavepoint(const std::string& name) {
  if (!link_) return;
  Guarded([&](TDbConnection& c) { c.RollbackToSavepoint(name); });
}

void TConnectionKeeper::ReleaseSavepoint(const std::string& name) {
  // An inner level of a transaction that is gone: its outer commit raises.
  if (!link_) return;
  Guarded([&](TDbConnection& c) { c.ReleaseSavepoint(name); });
}

}  // namespace qw
