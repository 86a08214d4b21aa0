#pragma once

#include <functional>
#include <memory>
#include <string>

#include "datastore/DbConnection.h"

namespace qw {

class TdmDBCommon;

// The previous major version's database, converted outside the server into the current
// structure and left beside the live one, is taken over at service start, before the
// connection opens (the database module's takeover hook). Only while the live database
// does not exist yet (the start creates it next otherwise): an existing one is never
// dropped, renamed or emptied, and a converted one waiting beside it is logged (level 1)
// and left. Only when the configured database has the live name.
//   MySQL       with "<converted>/converted.txt" readable in the server's data folder
//               (SELECT @@datadir; the server on this computer): the live database is
//               created, every table of the converted one moved into it by one RENAME
//               TABLE, and the marker deleted. No service is stopped.
//   SQL Server  a database "<converted>Conv" is renamed to the live name (ALTER DATABASE
//               ... MODIFY NAME).
//   embedded    converted Access files ("<converted>.Conv.mdb", "Sessions.Conv.mdb") in
//               the database folder are logged (level 1); nothing is touched.
// True when a database was taken over. A server that cannot be reached is no takeover
// (the connection's own failure is reported next). A failure once a takeover has begun
// is logged at level 0 and raised as EDatabaseError, leaving the converted database
// where it was: the start then ends instead of making a new database beside it.
struct TTakeoverNames {
  std::string converted = "TorvanelleQuaywise3";
  std::string live = "TorvanelleQuaywise4";
};
// A connection to the server of a kind, without a database; raises when it cannot be
// made. Empty: the module's ODBC connection of its settings.
using TServerOpener = std::function<std::unique_ptr<TDbConnection>(int kind)>;
bool ConvertPreviousVersionDB(TdmDBCommon& db, const TTakeoverNames& names = {},
                              TServerOpener open = {});

// "ALTER DATABASE [<converted>Conv] MODIFY NAME = [<live>]".
std::string SqlServerTakeoverStatement(const TTakeoverNames& names);

}  // namespace qw
