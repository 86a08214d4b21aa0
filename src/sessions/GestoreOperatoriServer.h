#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CommonQuaywise/Operatore.h"
#include "platform/ProgramInstance.h"

namespace qw {

class TdmDBCommon;

// The operators of the consoles and the workstation clients, loaded from Operators with
// the rights of their groups (OperationsOperatorsGroups), and the operator list text that
// the client configuration carries.
//
// Engine thread (or any thread holding ServerLock); database failures raise.
class TGestoreOperatoriServer {
 public:
  // With a database, loads the operators at once.
  explicit TGestoreOperatoriServer(TdmDBCommon* db);

  // Fills an empty rights table, reloads every operator with its rights and rebuilds the
  // operator list text.
  void LoadOperators();
  // The IDOperator whose Login and stored Password equal the given ones exactly; -1.
  int32_t CheckOperator(std::string_view login, std::string_view password);
  // The index of the operator in the loaded list; -1.
  int IndexOfOperator(int32_t idOperator) const;
  // Opens an OperatorsSessions row starting now; its IDOperatorSession.
  int32_t LoginOperator(int32_t idOperator);
  // The operators that may close or configure the workstation clients (codes 92, 101).
  void BuildOperatorsText();
  // Whether the operator may perform the operation, with the rights as the database holds
  // them now (the operators are reloaded first); operator 1 may do everything, an unknown
  // operator nothing.
  bool OperatorHasRight(int32_t idOperator, int32_t operationCode);

  const std::vector<TOperatore>& Operators() const { return operators_; }
  const std::string& OperatorsText() const { return operatorsText_; }

  static constexpr int32_t kCodeClosing = 92;
  static constexpr int32_t kCodeConfig = 101;

 private:
  void SeedRights();
  std::vector<TCodiceOperazione> LoadRights(int32_t idOperator);

  TdmDBCommon* db_;
  std::vector<TOperatore> operators_;
  std::string operatorsText_;
};

extern ProgramInstance<TGestoreOperatoriServer> GestoreOperatoriServer;

}  // namespace qw
