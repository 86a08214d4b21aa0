// Call routing and rating: the zone of the dialled number under the rate in force decides
// the carrier and the price.
#include <memory>
#include <string>

#include "aaa/SipEngine.h"
#include "datastore/SqlDialect.h"
#include "datastore/dmDBCommon.h"
#include "sessions/ConnectedUser.h"

namespace qw {

namespace {

enum TRoutingMode { kNotAllowed = 0, kDefaultCarrier = 1, kFixedCarrier = 2, kLeastCost = 3 };
enum TZoneRateType { kBySteps = 1, kCarrierCostPlus = 2 };

std::unique_ptr<TDbQuery> Open(const std::string& sql, TDbParams params) {
  auto q = dmDBCommon->NewQuery(sql, std::move(params));
  q->Open();
  return q;
}

// "<code column> is a prefix of the number (bound as the first ?)", longest code first.
std::string PrefixMatch(const std::string& codeColumn) {
  return dmDBCommon->Dialect().StartsWith("?", codeColumn);
}
std::string LongestFirst(const std::string& codeColumn) {
  return dmDBCommon->Dialect().TextLength(codeColumn) + " Desc";
}

int32_t Int(const TDbQuery& q, const char* name) {
  return static_cast<int32_t>(q.FieldByName(name).AsInteger());
}

// The profit of a zone priced at carrier cost: the zone's own where its table has the
// column and the row a value (a shop's own tables), else the chosen carrier rate's, which
// is where the shipped tables keep it.
double ProfitPercent(const TDbQuery& zone, const TDbQuery& carrierRate) {
  const TDbValue* own = zone.FindField("Profit");
  if (own && !own->IsNull()) return own->AsFloat();
  const TDbValue* carrier = carrierRate.FindField("Profit");
  return carrier ? carrier->AsFloat() : 0.0;
}

void FillCarrier(const TDbQuery& q, TVoipProvider& carrier) {
  carrier.IDVoIPCarrier = Int(q, "IDVoIPCarrier");
  carrier.Port = Int(q, "Port");
  carrier.Address = q.FieldByName("Address").AsString();
  carrier.Name = q.FieldByName("Name").AsString();
  carrier.UserName = q.FieldByName("UserName").AsString();
  carrier.Password = q.FieldByName("Password").AsString();
  carrier.Default = GetFieldBool(q.FieldByName("Default"));
}

// The carrier's own rate row for the number (longest code), or nothing.
std::unique_ptr<TDbQuery> CarrierRate(int32_t idCarrier, const std::string& number) {
  auto q =
      Open("Select * From VoIPCarrierRates Where " + PrefixMatch("ZoneCode") +
               " And IDVoIPCarrier=? Order By " + LongestFirst("ZoneCode") + ", IDVoIPCarrierRate",
           {number, idCarrier});
  return q;
}

int32_t DefaultCarrierId() {
  const std::string flag = dmDBCommon->Dialect().QuoteSQLName("Default");
  auto q = Open("Select IDVoIPCarrier From VoIPCarrier Where " + flag + "=? Order By IDVoIPCarrier",
                {true});
  return q->Eof() ? 0 : Int(*q, "IDVoIPCarrier");
}

bool LoadCarrier(int32_t idCarrier, const std::string& number, TVoipProvider& carrier) {
  auto row = Open("Select * From VoIPCarrier Where IDVoIPCarrier=?", {idCarrier});
  if (row->Eof()) return false;
  FillCarrier(*row, carrier);
  auto rate = CarrierRate(idCarrier, number);
  if (!rate->Eof()) {
    carrier.MinutCost = rate->FieldByName("MinutCost").AsMoney();
    carrier.ResponseCharge = rate->FieldByName("ResponseCharge").AsMoney();
  }
  return true;
}

// The carrier whose rate has the longest code for the number, the lowest minute price
// among those, and on a tie the lowest carrier id.
bool FindLeastCostCarrier(const std::string& number, TVoipProvider& carrier) {
  auto q = Open(
      "Select C.*, R.MinutCost As RateMinutCost, R.ResponseCharge As RateResponseCharge "
      "From VoIPCarrierRates R Inner Join VoIPCarrier C On C.IDVoIPCarrier=R.IDVoIPCarrier "
      "Where " +
          PrefixMatch("R.ZoneCode") + " Order By " + LongestFirst("R.ZoneCode") +
          ", R.MinutCost, C.IDVoIPCarrier",
      {number});
  if (q->Eof()) return false;
  FillCarrier(*q, carrier);
  carrier.MinutCost = q->FieldByName("RateMinutCost").AsMoney();
  carrier.ResponseCharge = q->FieldByName("RateResponseCharge").AsMoney();
  return true;
}

bool LoadZoneRate(const TDbQuery& zone, const std::string& number, const TVoipProvider& carrier,
                  TInfoTariffaVoIP& rate) {
  rate.ZoneCode = zone.FieldByName("ZoneCode").AsString();
  rate.ZoneName = zone.FieldByName("ZoneName").AsString();
  const int32_t type = Int(zone, "RateType");
  if (type != kCarrierCostPlus) {
    rate.RateType = type == kBySteps;
    rate.MinutCost = zone.FieldByName("MinutCost").AsMoney();
    rate.ResponseCharge = zone.FieldByName("ResponseCharge").AsMoney();
    rate.StepDuration = Int(zone, "StepDuration");
    rate.StepCost = zone.FieldByName("StepCost").AsMoney();
    return true;
  }
  auto own = CarrierRate(carrier.IDVoIPCarrier, number);
  if (own->Eof()) return false;
  // The price is rounded once.
  const double factor = ProfitPercent(zone, *own) / 100.0 + 1.0;
  rate.RateType = false;
  rate.MinutCost = Money::FromDouble(own->FieldByName("MinutCost").AsFloat() * factor);
  rate.ResponseCharge = Money::FromDouble(own->FieldByName("ResponseCharge").AsFloat() * factor);
  rate.StepDuration = 0;
  rate.StepCost = Money();
  return true;
}

}  // namespace

bool TSipEngine::RouteAndRate(const std::string& number, int32_t idVoIPRate, TVoipProvider& carrier,
                              TInfoTariffaVoIP& rate) {
  carrier = TVoipProvider();
  try {
    auto zone =
        Open("Select * From VoIPZoneRates Where " + PrefixMatch("ZoneCode") +
                 " And IDVoIPRate=? Order By " + LongestFirst("ZoneCode") + ", IDVoIPZoneRate",
             {number, idVoIPRate});
    if (zone->Eof()) return false;
    bool found = false;
    switch (Int(*zone, "RoutingMode")) {
      case kDefaultCarrier:
        found = LoadCarrier(DefaultCarrierId(), number, carrier);
        break;
      case kFixedCarrier:
        found = LoadCarrier(Int(*zone, "IDVoIPCarrier"), number, carrier);
        break;
      case kLeastCost:
        found = FindLeastCostCarrier(number, carrier);
        break;
      default:
        return false;
    }
    return found && LoadZoneRate(*zone, number, carrier, rate);
  } catch (const std::exception&) {
    // A database failure refuses the call (the phone gets 401).
    return false;
  }
}

bool TSipEngine::HasCreditForCall(const TConnectedUser& session) {
  if (session.NavigationMode != 1) return true;
  const TInfoTariffaVoIP& rate = session.VoIP.Tariffa;
  return session.GetResidualCredit() >= (rate.RateType ? rate.StepCost : rate.ResponseCharge);
}

}  // namespace qw
