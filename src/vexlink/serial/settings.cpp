/*
 * Translates between the "baud,parity,data,stop" text and the record, and builds the driver's DCB
 * from the record. ParseSettings matches the four fields against tables, stores them only if all
 * are acceptable, then applies them; FormatSettings looks the codes up in the same tables the
 * other way round. ApplyPortConfiguration sends the complete state each time, so a property setter
 * need only change the record and call it.
 */
#include "serial/settings.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "control/instance.h"
#include "control/properties.h"
#include "host/library.h"
#include "vexplat/comm.h"
#include "vexplat/host.h"
#include "vexplat/user.h"

namespace {

struct SettingsChoice {
    const char* text;
    WORD code;
};

// Matching is by prefix and the first row wins, so the order matters.
constexpr SettingsChoice BaudChoices[] = {
    {"230400", 0xFF27}, {"115200", 0xFF23}, {"57600", 0xFF1F}, {"38400", 0xFF1B}, {"19200", 19200},
    {"14400", 14400},   {"9600", 9600},     {"4800", 4800},    {"2400", 2400},    {"1200", 1200},
    {"600", 600},       {"300", 300},       {"110", 110},
};
// Lower case is enough, because ParseSettings lowers the text before matching.
constexpr SettingsChoice ParityChoices[] = {{"n", 0}, {"o", 1}, {"e", 2}, {"m", 3}, {"s", 4}};
constexpr SettingsChoice DataBitsChoices[] = {{"8", 8}, {"7", 7}, {"6", 6}, {"5", 5}, {"4", 4}};
// "1.5" first: "1" would take its first character and leave ".5".
constexpr SettingsChoice StopBitsChoices[] = {{"1.5", 1}, {"1", 0}, {"2", 2}};

struct SettingsField {
    const SettingsChoice* choices;
    std::size_t count;
};
// The order is that of the fields in the text; ParseSettings and FormatSettings both index by it.
constexpr SettingsField Fields[] = {
    {BaudChoices, std::size(BaudChoices)},
    {ParityChoices, std::size(ParityChoices)},
    {DataBitsChoices, std::size(DataBitsChoices)},
    {StopBitsChoices, std::size(StopBitsChoices)},
};

// Both marks are negative, so they cannot be mistaken for a table code, which is a WORD and may be
// 0.
constexpr LONG FIELD_EMPTY = -1;
constexpr LONG FIELD_UNKNOWN = -2;

const char* SkipBlanks(const char* at) {
    while (*at == ' ' || *at == '\t') ++at;
    return at;
}

LONG MatchField(const SettingsField& field, const char*& at) {
    if (*at == ',' || *at == '\0') return FIELD_EMPTY;
    for (std::size_t row = 0; row < field.count; ++row) {
        const std::size_t length = std::strlen(field.choices[row].text);
        // "96000,n" matches "9600" and leaves "0,n". The next field then finds no parity starting
        // with 0, so the whole text is refused. `at` moves only on a match.
        if (std::strncmp(at, field.choices[row].text, length) == 0) {
            at += length;
            return field.choices[row].code;
        }
    }
    return FIELD_UNKNOWN;
}

const char* TextOf(const SettingsField& field, WORD code) {
    for (std::size_t row = 0; row < field.count; ++row) {
        if (field.choices[row].code == code) return field.choices[row].text;
    }
    // A code that is in no row shows as an empty field.
    return "";
}

// The driver's time-outs are 16-bit.
UINT ClampTimeout(LONG milliseconds) {
    constexpr LONG LONGEST = 65535;
    // 70000 becomes 65535 and -5 becomes 0, where a plain cast would keep only the low bits.
    return static_cast<UINT>(std::clamp<LONG>(milliseconds, 0, LONGEST));
}

DCB ConfigurationOf(const ControlInstance* record) {
    constexpr char DC1 = 17;
    constexpr char DC3 = 19;
    constexpr char END_OF_FILE = 26;
    // Any value but -1, 0 included, turns on both parity checking and the replacement of bad
    // bytes.
    const bool replaceParity = record->ParityReplaceChar != -1;
    // Read as unsigned first, because sizes above 32767 are negative in the 16-bit field.
    const auto queueQuarter = static_cast<UINT>(static_cast<WORD>(record->InBufferSize) / 4);

    DCB block{};
    block.Id = static_cast<BYTE>(record->CommID);
    block.BaudRate = record->BaudRate;
    block.ByteSize = static_cast<BYTE>(record->DataBits);
    block.Parity = static_cast<BYTE>(record->Parity);
    block.StopBits = static_cast<BYTE>(record->StopBits);
    block.RlsTimeout = ClampTimeout(record->CDTimeout);
    block.CtsTimeout = ClampTimeout(record->CTSTimeout);
    block.DsrTimeout = ClampTimeout(record->DSRTimeout);
    block.fBinary = 1;
    block.fRtsDisable = record->RTSEnable == 0;
    block.fParity = replaceParity;
    // Handshaking is used as two bits: 1 gives XON/XOFF in both directions, 2 gives CTS output
    // flow, 3 gives both.
    block.fOutxCtsFlow = (record->Handshaking & 2) != 0;
    // A DSR time-out of 0 also means that output does not wait for DSR.
    block.fOutxDsrFlow = record->DSRTimeout != 0;
    block.fDtrDisable = record->DTREnable == 0;
    block.fOutX = (record->Handshaking & 1) != 0;
    block.fInX = (record->Handshaking & 1) != 0;
    block.fPeChar = replaceParity;
    block.fNull = record->NullDiscard != 0;
    block.fChEvt = 0;
    block.fDtrflow = 0;
    // RTS input flow follows RTSEnable, not Handshaking.
    block.fRtsflow = record->RTSEnable != 0;
    block.fDummy = 0;
    block.fDummy2 = 0;
    block.XonChar = DC1;
    block.XoffChar = DC3;
    // With an input buffer of 1024 both limits are 256: the sender is stopped when 256 bytes of
    // room are left and released when the queue is down to 256.
    block.XonLim = queueQuarter;
    block.XoffLim = queueQuarter;
    block.PeChar = static_cast<char>(record->ParityReplaceChar & 0xFF);
    block.EofChar = END_OF_FILE;
    block.EvtChar = 0;
    block.TxDelay = 0;
    return block;
}

}  // namespace

LRESULT ParseSettings(HCTL control, const char* text) {
    // Lowered in a copy: the text belongs to the host.
    std::string lowered(text);
    AnsiLower(lowered.data());

    // An empty field keeps the record's value: "9600,,7" sets the speed and 7 data bits and leaves
    // parity and stop bits alone.
    LONG results[4] = {FIELD_EMPTY, FIELD_EMPTY, FIELD_EMPTY, FIELD_EMPTY};
    const char* at = SkipBlanks(lowered.c_str());
    for (int field = 0; field < 4; ++field) {
        results[field] = MatchField(Fields[field], at);
        at = SkipBlanks(at);
        if (field < 3) {
            // The comma is optional, so "9600n81" reads the same as "9600,n,8,1".
            if (*at == ',') ++at;
            at = SkipBlanks(at);
        }
    }
    for (LONG result : results) {
        if (result == FIELD_UNKNOWN) return ERR_INVALID_VALUE;
    }
    // Catches text after the fourth field, such as the last part of "9600,n,8,1,x".
    if (*at != '\0') return ERR_INVALID_VALUE;

    // Nothing has been stored up to here, so a refused text leaves the record as it was.
    ControlInstance* record = GetRecord(control);
    if (results[0] != FIELD_EMPTY) record->BaudRate = static_cast<WORD>(results[0]);
    if (results[1] != FIELD_EMPTY) record->Parity = static_cast<WORD>(results[1]);
    if (results[2] != FIELD_EMPTY) record->DataBits = static_cast<WORD>(results[2]);
    if (results[3] != FIELD_EMPTY) record->StopBits = static_cast<WORD>(results[3]);
    return ApplyPortConfiguration(control);
}

const char* FormatSettings(HCTL control) {
    const ControlInstance* record = GetRecord(control);
    // The text goes into the shared SettingsText, so the next call overwrites it. Codes 9600, 0, 8
    // and 0 give "9600,n,8,1".
    wsprintf(SettingsText, "%s,%s,%s,%s", TextOf(Fields[0], record->BaudRate),
             TextOf(Fields[1], record->Parity), TextOf(Fields[2], record->DataBits),
             TextOf(Fields[3], record->StopBits));
    return SettingsText;
}

LRESULT ApplyPortConfiguration(HCTL control) {
    const ControlInstance* record = GetRecord(control);
    // Settings changed on a closed port wait in the record until OpenPort applies them.
    if (record->PortOpen == 0) return ERR_NONE;
    const DCB block = ConfigurationOf(record);
    return SetCommState(&block) < 0 ? ERR_INVALID_VALUE : ERR_NONE;
}
