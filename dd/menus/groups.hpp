// Labels and entry lists the online and offline trees share: the parameter groups and the
// service levels.
#pragma once

#include <array>

#include "menus/record.hpp"

namespace dd::menus {

// A menu that is one overspill block: its entries READ_ONLY while the protection is on.
constexpr std::array<Block, 1> overspill_block(std::span<const Entry> entries) {
    // Passing the same span as both .entries and .otherwise keeps the list and its order identical
    // whichever way the overspill guard goes, so only the Ro::when_held rule changes the result.
    // The one-element std::array is what lets kMenus in offline.cpp take it like the hand-written
    // Block arrays, and why callers index it with [0] to get a single Block.
    return {Block{.guard = Guard::overspill, .ro = Ro::when_held, .entries = entries, .otherwise = entries}};
}
// A menu that is one unguarded block with one READ_ONLY rule.
constexpr std::array<Block, 1> plain_block(std::span<const Entry> entries, Ro ro = Ro::never) {
    // Sets only .ro and .entries, so .guard and .otherwise keep their defaults. The navigation,
    // transfer and host menus in offline.cpp keep the default Ro::never; the offline service
    // levels pass Ro::always.
    return {Block{.ro = ro, .entries = entries}};
}

// Each label is a run of segments, each opened by a |xx| language tag and followed by that
// language's text. This one and the next carry only English and German, padded with trailing
// spaces.
inline constexpr std::string_view kMatrixLabel = "|en|Matrix group sel.     |de|Matrixgruppenausw.  ";
// Same two-language, space-padded form as kMatrixLabel.
inline constexpr std::string_view kDeviceDataLabel = "|en|Device data   |de|Gerätedaten         ";

// ---- parameter groups ---------------------------------------------------------------------------

inline constexpr std::string_view kCalibrationLabel =
    "|en|basic setup|de|Grundabgleich|fr|Etalonnage base|es|ajustes básicos|it|Calibrazione base|nl|basisinstelling";
// The German text here ("Sicherheitseinst.") is abbreviated.
inline constexpr std::string_view kSafetySettingsLabel =
    "|en|safety settings|de|Sicherheitseinst.|fr|Réglages sécurité|es|ajustes de fáb.|it|imp. sicurezza|nl|"
    "veiligheidsinst.";
// Six languages, in the same en, de, fr, es, it, nl order as the other group labels.
inline constexpr std::string_view kLinearisationLabel =
    "|en|linearisation|de|Linearisierung|fr|Linéarisation|es|linearización|it|Linearizzazione|nl|linearisering";
// The Dutch text is split across two literals, which the compiler joins into one label.
inline constexpr std::string_view kExtendedCalibrationLabel =
    "|en|extended calibr.|de|erweit. Abgleich|fr|Etalonnage étendu|es|calib. extendida|it|Altre calibr.|nl|"
    "uitgebreide kalib";
// Fits on one line but has the same six segments as the other group labels.
inline constexpr std::string_view kOutputLabel = "|en|output|de|Ausgang|fr|Sortie|es|salida|it|Uscita|nl|uitgang";
inline constexpr std::string_view kDisplayLabel =
    "|en|display|de|Anzeige|fr|Affichage|es|visualizador|it|Indicatore|nl|display";
// Labels the operating-parameter group; its English text reads "diagnostics".
inline constexpr std::string_view kOperatingParameterLabel =
    "|en|diagnostics|de|Diagnose|fr|Diagnostic|es|diagnósticos|it|Param. operativi|nl|diagnose";
// Like kSafetySettingsLabel, the Dutch segment continues on the next literal.
inline constexpr std::string_view kSystemParameterLabel =
    "|en|system parameters|de|System Parameter|fr|Paramètre système|es|parám sistema|it|Param. di sistema|nl|"
    "systeemparameter";
// Labels the service menu that lists the service levels below.
inline constexpr std::string_view kServiceLabel = "|en|service|de|Service|fr|Service|es|servicio|it|Service|nl|service";

// Offline, this single list fills both sides of the overspill block in kSafetyBlocks, so its eight
// entries keep one order whether or not the protection holds.
inline constexpr Entry kSafetySettings[] = {
    {"parOutputOnAlarm"},         {"parOutputAtError"},     {"parReactionLostEcho"},
    {"parRampInPercentPerMin"},   {"parDelayTimeOnLostEcho"}, {"parLevelWithinSafetyDist"},
    {"parInSafetyDistance"},      {"parAcknowledgeAlarm"}};

// Order matters here: offline.cpp cuts this list after the third entry, keeping parCheckDistance,
// parSuppressionDistance and parStartMappingRecord always READ_ONLY and handing the other seven to
// an overspill block. Moving an entry across that point changes which rule it gets.
inline constexpr Entry kExtendedCalibration[] = {
    {"parCheckDistance"},        {"parSuppressionDistance"}, {"parStartMappingRecord"}, {"parPresMapRange"},
    {"parCustTankMap"},          {"parEchoQuality"},         {"parOffsetOfMeasuredDist"},
    {"parMeasuredDistance"},     {"parOutputDamping"},       {"parBlockingDistance"}};

// Used whole as one overspill block offline.
inline constexpr Entry kDisplay[] = {
    {"parLanguage"}, {"parBackToHome"}, {"parFormatDisplay_ft"}, {"parNoOfDecimals"}, {"parSeparationCharacter"}};

// ---- service levels -----------------------------------------------------------------------------

inline constexpr Entry kServiceLv0[] = {
    {"parCurrentAmplitude"},  {"parAmplitudeOverSuppression"}, {"parAmplitudeOverFAC"}, {"parUnfilteredDistance"},
    {"parCalcEdgeParameter"}, {"parCurrentFirstEchoFactor"},   {"parDeviceName"},       {"parOrderCode"}};
// Some parameters appear in more than one level. parCalcEdgeParameter is in levels 0 and 4,
// parCurrentFirstEchoFactor in levels 0 and 5, and parDeviceName and parOrderCode also sit in the
// calibration menu.
inline constexpr Entry kServiceLv1[] = {
    {"parMamFilterLength"}, {"parMamFilterBorder"}, {"parFilterConstMin"},   {"parFilterConstMax"},
    {"parInnovationFiltConstMax"}, {"parHystereseWidth"}, {"parEchoLostRampUp"}, {"parEchoLostRampDown"},
    {"parUnfilteredDistanceRaw"}};
// Nine envelope and echo-merging parameters.
inline constexpr Entry kServiceLv2[] = {
    {"parFilterBreite"},  {"parSawitzkiGolay"}, {"parHkStatCountPos"},  {"parHkStatCountNeg"}, {"parMergingEchoes"},
    {"parMergingWindow"}, {"parMergingEchoDist"}, {"parMergingRatio"}, {"parEnvelopeEnergy"}};
// The mapping parameters, together with the factory and customer mapping valid flags.
inline constexpr Entry kServiceLv3[] = {
    {"parMappingAdder"}, {"parMappingWidth"},    {"parMappingAverage"},      {"parFactoryTdt"},
    {"parFacAdder"},     {"parFACWidth"},        {"parRangeFactoryMap"},     {"parFactoryMappingValid"},
    {"parCustomerMappingValid"}};
// Repeats parCalcEdgeParameter from level 0.
inline constexpr Entry kServiceLv4[] = {{"parEdgeDetectionMode"}, {"parEdgeParameter"}, {"parCalcEdgeParameter"}};
// Ends with parCurrentFirstEchoFactor, which level 0 also shows.
inline constexpr Entry kServiceLv5[] = {
    {"parFirstEchoFactor"}, {"parFefThreshold"}, {"parFefNearFactor"}, {"parFefDistanceNear"},
    {"parFefDistanceFar"},  {"parFefEdge"},      {"parMaxEchoSN"},     {"parCurrentFirstEchoFactor"}};
// The tank-bottom detection settings.
inline constexpr Entry kServiceLv6[] = {
    {"parDishBottomDetection"},      {"parAmplLevelBottomDetection"}, {"parMinLevelBottomDetection"},
    {"parRangeTankBottomDetection"}, {"parClipDistanceToEmpty"},      {"parLevelSpeed"}};
// The module and reference-pulse values.
inline constexpr Entry kServiceLv7[] = {
    {"parHfModul"}, {"parZeroDistance"}, {"parPositionOfReferencePulse"}, {"parAmplOfReferencePulse"}};
// offline.cpp takes only first(3) of this list and then names parAbsMaxMessDist and
// parEditRangeMaxSampleDist in arrays of their own. These two must stay last and in this order, or
// the offline level 8 will show an entry twice or drop one.
inline constexpr Entry kServiceLv8[] = {
    {"parAntennaType"}, {"parInactiveLength"}, {"parTotalLength"}, {"parAbsMaxMessDist"}, {"parEditRangeMaxSampleDist"}};
// The seven algorithm delay and weighting parameters.
inline constexpr Entry kServiceLv9[] = {
    {"parDelayTimer"},      {"parEchoFoundDelay"},    {"parEchoLostDelay"}, {"parJumpDelayBase"},
    {"parJumpDelaySlope"},  {"parNoJumpWindowWith"},  {"parWeightMode"}};
// Holds the version and cycle-time readouts next to the plausibility settings.
inline constexpr Entry kServiceLv12[] = {
    {"parPlausibilityFunction"}, {"parMaxDeltaPlausibilityFu"}, {"parUpperAreaPlausibilityFu"}, {"parWireType"},
    {"parDisplayVersion"},       {"parCalculatedCycleTime"},    {"parSwVersion"},               {"parParamVersion"}};
// The two current-output adjustments and the device ID number.
inline constexpr Entry kServiceLv13[] = {{"parDAAdjust4mA"}, {"parDAAdjust20mA"}, {"parDeviceIDNumber"}};
// The level labelled "debug".
inline constexpr Entry kServiceLv15[] = {
    {"parDaaIndex1"}, {"parDaaIndex2"}, {"parDaaRdWrValue"}, {"parErrorStateOfAlgorithm"}, {"parStateOfAlgorithm"}};

// Labels of the levels (there are no levels 10, 11 and 14); only level 0 is translated.
inline constexpr std::string_view kServiceLv0Label = "|en|info|de|Info|fr|info|es|info|it|info|nl|informatie";
// The number in each name matches the kServiceLvN array above and the service_lv_N_OFFLINE menu
// that pairs them in offline.cpp.
inline constexpr std::string_view kServiceLv1Label = "|en|distance";
inline constexpr std::string_view kServiceLv2Label = "|en|envelope";
inline constexpr std::string_view kServiceLv3Label = "|en|mapping";
inline constexpr std::string_view kServiceLv4Label = "|en|edge";
inline constexpr std::string_view kServiceLv5Label = "|en|first echo";
inline constexpr std::string_view kServiceLv6Label = "|en|tank bottom";
inline constexpr std::string_view kServiceLv7Label = "|en|module";
inline constexpr std::string_view kServiceLv8Label = "|en|antenna table";
inline constexpr std::string_view kServiceLv9Label = "|en|algorithm 1";
inline constexpr std::string_view kServiceLv12Label = "|en|system 1";
inline constexpr std::string_view kServiceLv13Label = "|en|system 2";
inline constexpr std::string_view kServiceLv15Label = "|en|debug";

}  // namespace dd::menus
