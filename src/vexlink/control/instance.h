// The per-control record. The host allocates it zero-filled and addresses
// the property-backed fields by the offsets in the property list, so the
// layout is part of the host interface: byte-packed, every field at its
// offset, 832 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_calls.h"
#include "vexplat/types.h"

struct __attribute__((packed)) ControlInstance {
    std::int16_t Break;
    std::int16_t CDHolding;
    LONG CDTimeout;
    std::int16_t CommID;
    std::int16_t CommEvent;
    std::int16_t CommPort;
    std::int16_t CTSHolding;
    LONG CTSTimeout;
    std::int16_t DSRHolding;
    LONG DSRTimeout;
    std::int16_t DTREnable;
    std::int16_t Handshaking;
    std::int16_t InBufferSize;
    std::int16_t InBufferCount;
    std::int16_t Reserved022;
    std::int16_t InputLen;
    LONG Interval;
    LONG InTimeOut;
    std::int16_t NullDiscard;
    std::int16_t OutBufferSize;
    std::int16_t OutBufferCount;
    std::int16_t ParityReplaceChar;  // 0..255, or -1 for no replacement
    std::int16_t PortOpen;
    std::int16_t RThreshold;
    std::int16_t RTSEnable;
    std::int16_t SThreshold;
    std::int16_t XferCarrierAbort;
    std::int16_t CursorType;
    WORD ReceiveBacklog;
    std::int16_t FastScroll;
    std::int16_t SmoothScroll;
    std::int16_t Reserved048;
    WORD BaudRate;  // the rate up to 19200, driver rate codes 0xFF1B..0xFF27 above
    WORD Parity;
    WORD DataBits;
    WORD StopBits;  // 0 one, 1 one and a half, 2 two
    WORD ReadBusy;
    std::int16_t SavedRThreshold;  // the program's RThreshold while AutoProcess reads
    WORD SendEventFired;
    WORD TimerId;
    BYTE NotifyState;  // NOTIFY_* bits of the serial module
    BYTE Reserved05B[2];
    BYTE Reserved05D[2];
    std::int16_t Notification;
    std::int16_t Columns;
    std::int16_t Rows;
    BYTE Reserved065[4];  // named by the unlisted FontName entry
    std::int16_t CursorColumn;
    std::int16_t CursorRow;
    std::int16_t SavedCursorColumn;
    std::int16_t SavedCursorRow;
    std::int16_t VisibleRows;
    std::int16_t VisibleColumns;
    std::int16_t TopRow;
    std::int16_t LeftColumn;
    std::int16_t CellWidth;
    std::int16_t CellHeight;
    HFONT FontHandle;
    WORD CurrentAttribute;
    WORD SavedAttribute;
    WORD NormalAttribute;
    WORD ReverseAttribute;
    WORD HeldAttribute;
    std::int16_t KeyTranslation;
    FARPTR ScreenText;
    FARPTR ScreenAttributes;
    std::int16_t Emulation;
    std::int16_t AutoScroll;
    std::int16_t AutoProcess;
    std::int16_t Echo;
    std::int16_t AutoSize;
    LONG Width;
    LONG Height;
    WORD CaretCreated;
    HSZ CaptureFilename;
    std::int16_t CaptureMode;
    HFILE CaptureHandle;
    FARPTR ScrollBackText;
    FARPTR ScrollBackAttributes;
    std::int16_t ScrollRows;
    std::int16_t ColorFilter;
    WORD SequenceLength;
    LONG XferFileSize;
    LONG XferTransferred;
    WORD FileQueueCount;
    WORD FileQueueBytes;
    FARPTR FileQueue;
    WORD TransferDirection;  // 0 none, 1 upload, 2 download
    std::int16_t XferProtocol;
    std::int16_t XferStatusDialog;
    std::int16_t SelStartRow;
    std::int16_t SelStartColumn;
    std::int16_t SelEndRow;
    std::int16_t SelEndColumn;
    std::int16_t SelAnchorRow;
    std::int16_t SelAnchorColumn;
    std::int16_t XferStatus;
    WORD AbortTransferRequest;
    WORD AbortFileRequest;
    HSZ XferMessage;
    std::int16_t Backspace;
    WORD TransferFlags;  // TRANSFER_* bits of the transfer module
    char XferSourceName[129];
    char XferDestName[129];
    std::int16_t ReverseScreen;
    WORD TabStops[133];
    WORD TabStopsInUse;
    WORD AutoWrap;
    char SequenceBuffer[51];
    WORD G0Selected;
    WORD G0Charset;
    WORD G1Charset;
    WORD SavedG0Selected;
    WORD SavedG0Charset;
    WORD SavedG1Charset;
    WORD EngineInstance;  // WinExec's answer for the engine of the running transfer
};

#define VEXLINK_AT(field, offset) \
    static_assert(offsetof(ControlInstance, field) == (offset), #field " is not at " #offset)
VEXLINK_AT(Break, 0x000);
VEXLINK_AT(CDHolding, 0x002);
VEXLINK_AT(CDTimeout, 0x004);
VEXLINK_AT(CommID, 0x008);
VEXLINK_AT(CommEvent, 0x00a);
VEXLINK_AT(CommPort, 0x00c);
VEXLINK_AT(CTSHolding, 0x00e);
VEXLINK_AT(CTSTimeout, 0x010);
VEXLINK_AT(DSRHolding, 0x014);
VEXLINK_AT(DSRTimeout, 0x016);
VEXLINK_AT(DTREnable, 0x01a);
VEXLINK_AT(Handshaking, 0x01c);
VEXLINK_AT(InBufferSize, 0x01e);
VEXLINK_AT(InBufferCount, 0x020);
VEXLINK_AT(Reserved022, 0x022);
VEXLINK_AT(InputLen, 0x024);
VEXLINK_AT(Interval, 0x026);
VEXLINK_AT(InTimeOut, 0x02a);
VEXLINK_AT(NullDiscard, 0x02e);
VEXLINK_AT(OutBufferSize, 0x030);
VEXLINK_AT(OutBufferCount, 0x032);
VEXLINK_AT(ParityReplaceChar, 0x034);
VEXLINK_AT(PortOpen, 0x036);
VEXLINK_AT(RThreshold, 0x038);
VEXLINK_AT(RTSEnable, 0x03a);
VEXLINK_AT(SThreshold, 0x03c);
VEXLINK_AT(XferCarrierAbort, 0x03e);
VEXLINK_AT(CursorType, 0x040);
VEXLINK_AT(ReceiveBacklog, 0x042);
VEXLINK_AT(FastScroll, 0x044);
VEXLINK_AT(SmoothScroll, 0x046);
VEXLINK_AT(Reserved048, 0x048);
VEXLINK_AT(BaudRate, 0x04a);
VEXLINK_AT(Parity, 0x04c);
VEXLINK_AT(DataBits, 0x04e);
VEXLINK_AT(StopBits, 0x050);
VEXLINK_AT(ReadBusy, 0x052);
VEXLINK_AT(SavedRThreshold, 0x054);
VEXLINK_AT(SendEventFired, 0x056);
VEXLINK_AT(TimerId, 0x058);
VEXLINK_AT(NotifyState, 0x05a);
VEXLINK_AT(Reserved05B, 0x05b);
VEXLINK_AT(Reserved05D, 0x05d);
VEXLINK_AT(Notification, 0x05f);
VEXLINK_AT(Columns, 0x061);
VEXLINK_AT(Rows, 0x063);
VEXLINK_AT(Reserved065, 0x065);
VEXLINK_AT(CursorColumn, 0x069);
VEXLINK_AT(CursorRow, 0x06b);
VEXLINK_AT(SavedCursorColumn, 0x06d);
VEXLINK_AT(SavedCursorRow, 0x06f);
VEXLINK_AT(VisibleRows, 0x071);
VEXLINK_AT(VisibleColumns, 0x073);
VEXLINK_AT(TopRow, 0x075);
VEXLINK_AT(LeftColumn, 0x077);
VEXLINK_AT(CellWidth, 0x079);
VEXLINK_AT(CellHeight, 0x07b);
VEXLINK_AT(FontHandle, 0x07d);
VEXLINK_AT(CurrentAttribute, 0x07f);
VEXLINK_AT(SavedAttribute, 0x081);
VEXLINK_AT(NormalAttribute, 0x083);
VEXLINK_AT(ReverseAttribute, 0x085);
VEXLINK_AT(HeldAttribute, 0x087);
VEXLINK_AT(KeyTranslation, 0x089);
VEXLINK_AT(ScreenText, 0x08b);
VEXLINK_AT(ScreenAttributes, 0x08f);
VEXLINK_AT(Emulation, 0x093);
VEXLINK_AT(AutoScroll, 0x095);
VEXLINK_AT(AutoProcess, 0x097);
VEXLINK_AT(Echo, 0x099);
VEXLINK_AT(AutoSize, 0x09b);
VEXLINK_AT(Width, 0x09d);
VEXLINK_AT(Height, 0x0a1);
VEXLINK_AT(CaretCreated, 0x0a5);
VEXLINK_AT(CaptureFilename, 0x0a7);
VEXLINK_AT(CaptureMode, 0x0ab);
VEXLINK_AT(CaptureHandle, 0x0ad);
VEXLINK_AT(ScrollBackText, 0x0af);
VEXLINK_AT(ScrollBackAttributes, 0x0b3);
VEXLINK_AT(ScrollRows, 0x0b7);
VEXLINK_AT(ColorFilter, 0x0b9);
VEXLINK_AT(SequenceLength, 0x0bb);
VEXLINK_AT(XferFileSize, 0x0bd);
VEXLINK_AT(XferTransferred, 0x0c1);
VEXLINK_AT(FileQueueCount, 0x0c5);
VEXLINK_AT(FileQueueBytes, 0x0c7);
VEXLINK_AT(FileQueue, 0x0c9);
VEXLINK_AT(TransferDirection, 0x0cd);
VEXLINK_AT(XferProtocol, 0x0cf);
VEXLINK_AT(XferStatusDialog, 0x0d1);
VEXLINK_AT(SelStartRow, 0x0d3);
VEXLINK_AT(SelStartColumn, 0x0d5);
VEXLINK_AT(SelEndRow, 0x0d7);
VEXLINK_AT(SelEndColumn, 0x0d9);
VEXLINK_AT(SelAnchorRow, 0x0db);
VEXLINK_AT(SelAnchorColumn, 0x0dd);
VEXLINK_AT(XferStatus, 0x0df);
VEXLINK_AT(AbortTransferRequest, 0x0e1);
VEXLINK_AT(AbortFileRequest, 0x0e3);
VEXLINK_AT(XferMessage, 0x0e5);
VEXLINK_AT(Backspace, 0x0e9);
VEXLINK_AT(TransferFlags, 0x0eb);
VEXLINK_AT(XferSourceName, 0x0ed);
VEXLINK_AT(XferDestName, 0x16e);
VEXLINK_AT(ReverseScreen, 0x1ef);
VEXLINK_AT(TabStops, 0x1f1);
VEXLINK_AT(TabStopsInUse, 0x2fb);
VEXLINK_AT(AutoWrap, 0x2fd);
VEXLINK_AT(SequenceBuffer, 0x2ff);
VEXLINK_AT(G0Selected, 0x332);
VEXLINK_AT(G0Charset, 0x334);
VEXLINK_AT(G1Charset, 0x336);
VEXLINK_AT(SavedG0Selected, 0x338);
VEXLINK_AT(SavedG0Charset, 0x33a);
VEXLINK_AT(SavedG1Charset, 0x33c);
VEXLINK_AT(EngineInstance, 0x33e);
#undef VEXLINK_AT
static_assert(sizeof(ControlInstance) == 832, "the host allocates 832 bytes per control");

// The values of the record's fields.
enum EmulationValue : std::int16_t {  // Emulation
    EMULATION_NONE = 0,               // invisible at run time, an icon at design time
    EMULATION_TTY = 1,
    EMULATION_ANSI = 2,
    EMULATION_VT52 = 3,
    EMULATION_VT100 = 4,
};
enum CaptureModeValue : std::int16_t {  // CaptureMode
    CAPTURE_STANDARD = 0,
    CAPTURE_BINARY = 1,
    CAPTURE_VISIBLE = 2,
};
enum CharsetValue : WORD {  // G0Charset, G1Charset
    CHARSET_ASCII = 1,
    CHARSET_LINE_DRAWING = 2,
};
// Booleans are 0 and -1; FastScroll and SmoothScroll act only on -1.
constexpr std::int16_t TRUE_VALUE = -1;
// The last column TabStops holds a flag for.
constexpr int LAST_TAB_STOP = static_cast<int>(sizeof ControlInstance::TabStops / sizeof(WORD)) - 1;

// Fetched again after anything that can re-enter: the host may move records.
inline ControlInstance* GetRecord(HCTL control) {
    return static_cast<ControlInstance*>(HostGetInstance(control));
}
