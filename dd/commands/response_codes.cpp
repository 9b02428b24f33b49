// The response-code entries of the device's commands. One entry per distinct text; the commands
// list the entries they use.
#include "commands/record.hpp"

namespace dd::cmds::codes {

constexpr ResponseCode kNoError{0, kSuccess,
                                {"No specific error", "|fr|Pas d'erreur spécifique", "|de|Kein spez.Fehler",
                                 "|kt|tokuteino era-ha arimasenn"}};
constexpr ResponseCode kInvalidSelection{2, kDataEntryError,
                                         {"Invalid selection", "|fr|Mauvaise sélection", "|de|Ungültige Wahl",
                                          "|kt|mukouna senntakudesu"}};
constexpr ResponseCode kTooHigh{3, kDataEntryError,
                                {"Value was too high", "|fr|Val trop haute", "|de|Wert war zu hoch",
                                 "|kt|suutiga takasugimasu"}};
constexpr ResponseCode kTooLow{4, kDataEntryError,
                               {"Value was too low", "|fr|Val trop basse", "|de|Wert w.z.niedrig",
                                "|kt|suutiga hikusugimasu"}};
constexpr ResponseCode kTooFewBytes{5, kMiscError,
                                    {"Too few data bytes received", "|fr|Trop peu d'octets reçus",
                                     "|de|Zu wenig Datenbytes empfang", "|kt|tadasiku tuusinnsaremasenndesita"}};
constexpr ResponseCode kDeviceSpecificError{6, kMiscError,
                                            {"Field device specific error", "|fr|Erreur spécifique instrument",
                                             "|de|Feldgeräte-spez.Fehler", "|kt|fwi-rudodebaisu era-"}};
constexpr ResponseCode kWriteProtected{7, kModeError,
                                       {"In write protect mode", "|fr|En mode protection d'écriture",
                                        "|de|Schreibschutz aktiv", "|kt|kakikomikinnsi mo-do"}};
constexpr ResponseCode kUpdateFailure{8, kMiscWarning,
                                      {"Update fail", "|fr|La mise à jour a échoué", "|de|Fehlerbehebung",
                                       "|kt|altupude-toni siltupaisimasita"}};
constexpr ResponseCode kUpdateInProgress{8, kMiscWarning,
                                         {"Update In progress", "|fr|Mise à jour en cours", "|de|Aktualis.in Arbeit",
                                          "|kt|altupude-to ziltukoutyuudesu"}};
constexpr ResponseCode kSetToNearest{8, kDataEntryWarning,
                                     {"Set to nearest possible value", "|fr|Prend la plus proche val possible",
                                      "|de|Auf nächstmögl.Wert gesetzt", "|kt|tikai ataini seltutosimasu"}};
constexpr ResponseCode kSetToNearestEnglish{8, kMiscWarning, {"Set to nearest possible value"}};
constexpr ResponseCode kInvalidValueSelection{9, kDataEntryError, {"Invalid value selection"}};
constexpr ResponseCode kMultidrop{11, kModeError,
                                  {"In multidrop mode", "|fr|En mode multipoint", "|de|Multikommunikat.",
                                   "|kt|marutidoroltupu mo-doni naltuteimasu"}};
constexpr ResponseCode kAccessRestricted{16, kModeError,
                                         {"Access restricted", "|fr|Accès limité", "|de|Zugriff eingeschr",
                                          "|kt|siyouseigennsareteimasu"}};

}  // namespace dd::cmds::codes
