#include "datastore/UsersBulkUpdate.h"

#include <vector>

namespace qw {

namespace {

int64_t IntOf(const TDbRecord& row, std::string_view field) {
  const TDbValue* v = row.Find(field);
  return v ? v->AsInteger() : 0;
}

const TDbValue& ValueOf(const TDbRecord& row, std::string_view field) {
  static const TDbValue null;
  const TDbValue* v = row.Find(field);
  return v ? *v : null;
}

std::string Number(const TSqlDialect& d, int64_t value) {
  return d.ValueToSQL(TDbValue(value));
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// The allowance column of a navigation mode and its literal from the row's field (with
// suffix "" for the filter, "New" for the update); empty column for mode 5 and others.
struct TAllowance {
  std::string column;
  std::string literal;
};
TAllowance AllowanceOf(int64_t mode, const TDbRecord& row, const TSqlDialect& d,
                       const std::string& suffix) {
  switch (mode) {
    case 0:
    case 1:
      return {"Balance", d.FloatToSQL(ValueOf(row, "Balance" + suffix).AsMoney())};
    case 2:
      return {"AvailableKB", Number(d, IntOf(row, "AvailableMB" + suffix) * 1024)};
    case 3:
      return {"FlatEndDate", d.DateToSQL(ValueOf(row, "ExpiryDate" + suffix).AsDateTime())};
    case 4:
      return {"AvailableTime",
              d.DateTimeToSQL(ValueOf(row, "AvailableTime" + suffix).AsDateTime())};
    default:
      return {};
  }
}

// The rate plans and the group: the row's column, the Users column.
constexpr std::pair<const char*, const char*> kPlanColumns[] = {
    {"IDWorkstationRatePlan", "IDWeeklyRatePlan"},
    {"IDVoIPRatePlan", "IDVoIPWeeklyRatePlan"},
    {"IDWIFIRatePlan", "IDWIFIWeeklyRatePlan"},
    {"IDGroup", "IDGroup"},
};

}  // namespace

std::string RelationOperator(const TDbRecord& row) {
  switch (IntOf(row, "Relation")) {
    case 1:
      return "=";
    case 2:
      return ">";
    case 3:
      return "<";
    default:
      return {};
  }
}

std::string BuildUsersFilterSql(const TDbRecord& row, const TSqlDialect& d) {
  std::vector<std::string> conditions = {"UserType = " + Number(d, 0)};
  if (int64_t mode = IntOf(row, "NavigationMode"); mode >= 1) {
    conditions.push_back("NavigationMode = " + Number(d, mode - 1));
    std::string op = RelationOperator(row);
    TAllowance a = AllowanceOf(mode - 1, row, d, "");
    if (!op.empty() && !a.column.empty())
      conditions.push_back(a.column + " " + op + " " + a.literal);
  }
  if (int64_t language = IntOf(row, "Language"); language > 0)
    conditions.push_back(d.QuoteSQLName("Language") + " = " + Number(d, language - 1));
  for (const auto& [field, column] : kPlanColumns)
    if (int64_t id = IntOf(row, field); id > 0)
      conditions.push_back(std::string(column) + " = " + Number(d, id));
  if (int64_t enabled = IntOf(row, "Enabled"); enabled > 0)
    conditions.push_back("Disabled = " + d.BoolToSQL(enabled == 2));
  if (int64_t wifi = IntOf(row, "WIFIAccess"); wifi > 0)
    conditions.push_back("WIFIAccess = " + d.BoolToSQL(wifi == 1));
  return Join(conditions, " AND ");
}

std::string BuildUsersUpdateSql(const TDbRecord& row, const TSqlDialect& d) {
  std::vector<std::string> assignments;
  if (int64_t mode = IntOf(row, "NavigationModeNew"); mode >= 1) {
    assignments.push_back("NavigationMode = " + Number(d, mode - 1));
    TAllowance a = AllowanceOf(mode - 1, row, d, "New");
    if (!a.column.empty()) assignments.push_back(a.column + " = " + a.literal);
  }
  if (int64_t language = IntOf(row, "LanguageNew"); language > 0)
    assignments.push_back(d.QuoteSQLName("Language") + " = " + Number(d, language - 1));
  for (const auto& [field, column] : kPlanColumns)
    if (int64_t id = IntOf(row, std::string(field) + "New"); id > 0)
      assignments.push_back(std::string(column) + " = " + Number(d, id));
  if (int64_t enabled = IntOf(row, "EnabledNew"); enabled > 0)
    assignments.push_back("Disabled = " + d.BoolToSQL(enabled == 2));
  if (int64_t wifi = IntOf(row, "WIFIAccessNew"); wifi > 0)
    assignments.push_back("WIFIAccess = " + d.BoolToSQL(wifi == 1));
  if (int64_t postPaid = IntOf(row, "DisableWiFIAccessNew"); postPaid > 0)
    assignments.push_back("DisableWIFIPostPaid = " + d.BoolToSQL(postPaid == 1));
  return Join(assignments, " , ");
}

std::string UsersAlignmentStatement(const TDbRecord& row, const TSqlDialect& d) {
  std::string assignments = BuildUsersUpdateSql(row, d);
  if (assignments.empty()) return {};
  return "UPDATE Users SET " + assignments + " Where " + BuildUsersFilterSql(row, d);
}

TDbRecord CurrentRecord(const TDbQuery& query) {
  TDbRecord record;
  for (const std::string& name : query.FieldNames()) record.Set(name, query.FieldByName(name));
  return record;
}

}  // namespace qw
