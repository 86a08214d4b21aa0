#include "DatabaseFixture.h"

#include "datastore/SqliteConnection.h"

namespace qw::test {

std::unique_ptr<TDbConnection> DatabaseTest::OtherConnection() {
  if (Kind() == kDbMySql)
    return std::make_unique<TOdbcConnection>(kDbMySql, server_.ConnectionString(database_),
                                             server_.password);
  auto c = std::make_unique<TSqliteConnection>(
      Db().Settings().AccessDataPathname + "/" + kEmbeddedMainFile, false);
  c->Attach(Db().Settings().AccessDataPathname + "/" + kEmbeddedSessionsFile, kSessionsSchema);
  return c;
}

TDbValue DatabaseTest::Scalar(const std::string& sql) {
  auto q = Db().NewQuery(sql);
  q->Open();
  if (q->Eof()) return TDbValue();
  return q->FieldByName(q->FieldNames().at(0));
}

}  // namespace qw::test
