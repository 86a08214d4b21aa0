#include "sessions/GestoreOperatoriServer.h"

#include <algorithm>
#include <cmath>

#include "CommonQuaywise/ServerConfig.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "platform/AsciiText.h"

namespace qw {

ProgramInstance<TGestoreOperatoriServer> GestoreOperatoriServer("GestoreOperatoriServer");

namespace {

// A value of a name=value line stays on its line.
constexpr auto OneLine = ascii::WithoutLineBreaks;

const char* TrueFalse(bool value) {
  return value ? "True" : "False";
}

}  // namespace

TGestoreOperatoriServer::TGestoreOperatoriServer(TdmDBCommon* db) : db_(db) {
  if (db_) LoadOperators();
}

void TGestoreOperatoriServer::SeedRights() {
  auto existing = db_->NewQuery("Select * From OperationsOperatorsGroups");
  existing->Open();
  if (!existing->IsEmpty()) return;
  auto groups = db_->NewQuery("Select * From OperatorsGroups");
  groups->Open();
  auto insert = [&](int64_t group, int32_t code) {
    db_->ExecSQL(
        "INSERT INTO OperationsOperatorsGroups ( IDOperatorsGroup,OperationCode ) VALUES (" +
        std::to_string(group) + "," + std::to_string(code) + ")");
  };
  for (; !groups->Eof(); groups->Next()) {
    int64_t group = groups->FieldByName("IDOperatorsGroup").AsInteger();
    if (group == 2) {
      for (int32_t code : DefaultRightsOfGroup2()) insert(group, code);
    } else {
      for (int32_t code = 1; code <= kLastOperationCode; ++code) insert(group, code);
    }
  }
}

std::vector<TCodiceOperazione> TGestoreOperatoriServer::LoadRights(int32_t idOperator) {
  auto q = db_->NewQuery(
      "Select Operators.*,OperationsOperatorsGroups.* From Operators, OperationsOperatorsGroups "
      " Where  Operators.IDOperator=" +
      std::to_string(idOperator) +
      " And Operators.IDOperatorsGroup=OperationsOperatorsGroups.IDOperatorsGroup ");
  q->Open();
  std::vector<TCodiceOperazione> rights;
  for (; !q->Eof(); q->Next())
    rights.push_back({static_cast<int32_t>(q->FieldByName("OperationCode").AsInteger())});
  return rights;
}

void TGestoreOperatoriServer::LoadOperators() {
  if (!db_) return;
  SeedRights();
  std::string key = OperatorPasswordKey();
  std::vector<TOperatore> loaded;
  auto q = db_->NewQuery("Select * From Operators");
  q->Open();
  for (; !q->Eof(); q->Next()) {
    TOperatore op;
    op.Login = q->FieldByName("Login").AsString();
    op.Password = UnscrambleString(q->FieldByName("Password").AsString(), key);
    op.Name = q->FieldByName("Name").AsString();
    op.LastName = q->FieldByName("LastName").AsString();
    op.EMail = q->FieldByName("EMail").AsString();
    op.IDOperator = static_cast<int32_t>(q->FieldByName("IDOperator").AsInteger());
    op.IDOperatorsGroup = static_cast<int32_t>(q->FieldByName("IDOperatorsGroup").AsInteger());
    const TDbValue& changed = q->FieldByName("LastChangePassword");
    op.LastChangePassword = changed.IsNull() ? 0 : changed.AsDateTime();
    loaded.push_back(std::move(op));
  }
  for (TOperatore& op : loaded)
    if (op.IDOperator != TOperatore::kAllRightsOperator) op.Operations = LoadRights(op.IDOperator);
  operators_ = std::move(loaded);
  BuildOperatorsText();
}

int32_t TGestoreOperatoriServer::CheckOperator(std::string_view login, std::string_view password) {
  if (!db_) return -1;
  auto q = db_->NewQuery("Select IDOperator From Operators Where Login=? And Password=?",
                         {login, ScrambleString(password, OperatorPasswordKey())});
  q->Open();
  if (q->Eof()) return -1;
  return static_cast<int32_t>(q->FieldByName("IDOperator").AsInteger());
}

int TGestoreOperatoriServer::IndexOfOperator(int32_t idOperator) const {
  auto it = std::find_if(operators_.begin(), operators_.end(),
                         [&](const TOperatore& op) { return op.IDOperator == idOperator; });
  return it == operators_.end() ? -1 : static_cast<int>(it - operators_.begin());
}

bool TGestoreOperatoriServer::OperatorHasRight(int32_t idOperator, int32_t operationCode) {
  if (idOperator == TOperatore::kAllRightsOperator) return true;
  // A console's operator may have been added or regrouped since the last load.
  LoadOperators();
  const int i = IndexOfOperator(idOperator);
  return i >= 0 && operators_[static_cast<size_t>(i)].HasRight(operationCode);
}

int32_t TGestoreOperatoriServer::LoginOperator(int32_t idOperator) {
  if (!db_) throw EDatabaseError("no database");
  TDbRecord row;
  row.Set("IDOperator", idOperator);
  row.Set("StartDate", TDbValue::FromDateTime(Now()));
  return static_cast<int32_t>(db_->InsertRecord("OperatorsSessions", row));
}

void TGestoreOperatoriServer::BuildOperatorsText() {
  std::string text;
  int n = 0;
  for (const TOperatore& op : operators_) {
    bool closing = op.HasRight(kCodeClosing);
    bool config = op.HasRight(kCodeConfig);
    if (!closing && !config) continue;
    std::string prefix = "Operatore" + std::to_string(++n) + ".";
    text += prefix + "Login=" + OneLine(op.Login) + "\r\n";
    text += prefix + "Password=" + OneLine(op.Password) + "\r\n";
    text += prefix + "LastChangePassword=" +
            std::to_string(static_cast<int64_t>(std::trunc(op.LastChangePassword))) + "\r\n";
    text += prefix + "IDOperator=" + std::to_string(op.IDOperator) + "\r\n";
    text += prefix + "opChiusura=" + TrueFalse(closing) + "\r\n";
    text += prefix + "opConfig=" + TrueFalse(config) + "\r\n";
  }
  text += "OperatoriCount=" + std::to_string(n) + "\r\n";
  operatorsText_ = std::move(text);
}

}  // namespace qw
