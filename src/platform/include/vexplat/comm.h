// The comm driver: serial ports behind the Windows-3.x-era comm functions.
//
// "COMn" names resolve through the port map to a target: a device path
// (termios), "pty" (a new pseudo-terminal whose peer path is published),
// "loop" (an in-process null-modem plug), "sim" (an in-process far end
// driven by program code), "tcp:HOST:PORT" (raw bytes over TCP) or
// "rfc2217://HOST:PORT" (telnet with remote line control). Each open port has
// its own receive and transmit queues of the sizes given at open, accumulated
// error flags, an event word and notification thresholds; none of the calls
// blocks (a network port connects in the background).
#pragma once

#include <cstdint>
#include <string>

#include "vexplat/types.h"

// Error flags (GetCommError).
constexpr WORD CE_RXOVER = 0x0001;
constexpr WORD CE_OVERRUN = 0x0002;
constexpr WORD CE_RXPARITY = 0x0004;
constexpr WORD CE_FRAME = 0x0008;
constexpr WORD CE_BREAK = 0x0010;
constexpr WORD CE_CTSTO = 0x0020;
constexpr WORD CE_DSRTO = 0x0040;
constexpr WORD CE_RLSDTO = 0x0080;
constexpr WORD CE_TXFULL = 0x0100;

// Event bits (SetCommEventMask / GetCommEventMask).
constexpr WORD EV_RXCHAR = 0x0001;
constexpr WORD EV_RXFLAG = 0x0002;
constexpr WORD EV_TXEMPTY = 0x0004;
constexpr WORD EV_CTS = 0x0008;
constexpr WORD EV_DSR = 0x0010;
constexpr WORD EV_RLSD = 0x0020;
constexpr WORD EV_BREAK = 0x0040;
constexpr WORD EV_ERR = 0x0080;
constexpr WORD EV_RING = 0x0100;
constexpr WORD EV_PERR = 0x0200;
constexpr WORD EV_CTSS = 0x0400;
constexpr WORD EV_DSRS = 0x0800;
constexpr WORD EV_RLSDS = 0x1000;
constexpr WORD EV_RINGTE = 0x2000;

// Modem-status byte kept at event word address + 35.
constexpr BYTE MS_CTS_ON = 0x10;
constexpr BYTE MS_DSR_ON = 0x20;
constexpr BYTE MS_RING_ON = 0x40;
constexpr BYTE MS_RLSD_ON = 0x80;
constexpr int MODEM_STATUS_OFFSET = 35;

// WM_COMMNOTIFY flags (low word of lParam).
constexpr WORD CN_RECEIVE = 0x0001;
constexpr WORD CN_TRANSMIT = 0x0002;
constexpr WORD CN_EVENT = 0x0004;

// EscapeCommFunction codes.
constexpr std::int16_t SETXOFF = 1;
constexpr std::int16_t SETXON = 2;
constexpr std::int16_t SETRTS = 3;
constexpr std::int16_t CLRRTS = 4;
constexpr std::int16_t SETDTR = 5;
constexpr std::int16_t CLRDTR = 6;
constexpr std::int16_t RESETDEV = 7;

// Parity and stop-bit codes.
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

// Rate codes for the rates above 19200 (plain numbers are used up to 19200).
constexpr UINT CBR_38400 = 0xFF1B;
constexpr UINT CBR_57600 = 0xFF1F;
constexpr UINT CBR_115200 = 0xFF23;
constexpr UINT CBR_230400 = 0xFF27;

// OpenComm errors.
constexpr std::int16_t IE_BADID = -1;
constexpr std::int16_t IE_OPEN = -2;
constexpr std::int16_t IE_NOPEN = -3;
constexpr std::int16_t IE_MEMORY = -4;
constexpr std::int16_t IE_DEFAULT = -5;
constexpr std::int16_t IE_HARDWARE = -10;
constexpr std::int16_t IE_BYTESIZE = -11;
constexpr std::int16_t IE_BAUDRATE = -12;

struct DCB {
    BYTE Id;
    UINT BaudRate;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    UINT RlsTimeout;
    UINT CtsTimeout;
    UINT DsrTimeout;
    UINT fBinary : 1;
    UINT fRtsDisable : 1;
    UINT fParity : 1;
    UINT fOutxCtsFlow : 1;
    UINT fOutxDsrFlow : 1;
    UINT fDummy : 2;
    UINT fDtrDisable : 1;
    UINT fOutX : 1;
    UINT fInX : 1;
    UINT fPeChar : 1;
    UINT fNull : 1;
    UINT fChEvt : 1;
    UINT fDtrflow : 1;
    UINT fRtsflow : 1;
    UINT fDummy2 : 1;
    char XonChar;
    char XoffChar;
    UINT XonLim;
    UINT XoffLim;
    char PeChar;
    char EofChar;
    char EvtChar;
    UINT TxDelay;
};

struct COMSTAT {
    BYTE status;
    UINT cbInQue;
    UINT cbOutQue;
};

extern "C" {

std::int16_t OpenComm(const char* name, UINT receiveQueueSize, UINT transmitQueueSize);
std::int16_t CloseComm(std::int16_t id);
std::int16_t SetCommState(const DCB* dcb);
std::int16_t GetCommState(std::int16_t id, DCB* dcb);
std::int16_t ReadComm(std::int16_t id, void* buffer, std::int16_t count);
std::int16_t WriteComm(std::int16_t id, const void* buffer, std::int16_t count);
std::int16_t UngetCommChar(std::int16_t id, char byte);
std::int16_t GetCommError(std::int16_t id, COMSTAT* status);
WORD GetCommEventMask(std::int16_t id, WORD clearMask);
WORD* SetCommEventMask(std::int16_t id, WORD mask);
BOOL EnableCommNotification(std::int16_t id, HWND window, std::int16_t receiveThreshold,
                            std::int16_t transmitThreshold);
LONG EscapeCommFunction(std::int16_t id, std::int16_t function);
std::int16_t FlushComm(std::int16_t id, std::int16_t queue);
std::int16_t SetCommBreak(std::int16_t id);
std::int16_t ClearCommBreak(std::int16_t id);
}

namespace vexplat::comm {

// Port map: COMn -> target ("sim", "loop", "pty", a device path). Entries set
// here win over the environment (VEXLINK_COMn) and the ports file. For "pty"
// the answer is the peer's path (the far end opens it); otherwise empty.
std::string mapPort(int port, const std::string& target);
// What COMn resolves to now ("" when nothing maps it).
std::string resolvePort(int port);
// A line rate for COMn beyond the DCB's rate codes (any rate its target takes,
// 250000 or 3000000 say): while one is mapped, the port runs at it whatever
// rate its DCB names (the DCB is still checked); 0 removes it. An open port
// takes it at once; false when its target refuses the rate, with the mapping
// and the port's rate left as they were. On a closed port it is only kept, and
// a target that refuses it fails the next SetCommState with IE_BAUDRATE.
bool mapPortRate(int port, unsigned rate);
// The rate mapped for COMn, 0 when none.
unsigned mappedPortRate(int port);
// The rate COMn's line runs at now, 0 when the port is not open.
unsigned portRate(int port);
// What COMn still has to put on the line: its transmit queue and what its
// target took but has not sent yet (a device's kernel queue), which closing
// the port drops. 0 when the port is not open.
std::size_t unsentBytes(int port);
// How long `bytes` characters take on COMn's line at its rate and character
// frame, in milliseconds rounded up (0 when the port is not open).
unsigned sendingTimeMs(int port, std::size_t bytes);
// Whether COMn's ring indicator is on now (false when the port is not open).
bool portRinging(int port);
// Whether COMn's line has hung up (a pty's far end closed, a device gone), so
// that it neither sends nor receives; false when the port is not open.
bool portHungUp(int port);
// Whether `target` names a network port: "tcp:HOST:PORT" (raw bytes) or
// "rfc2217://HOST:PORT" (telnet with remote line control).
bool isNetworkTarget(const std::string& target);

// The far end of a "sim" port (port number n of COMn). All of these act
// immediately and post the notifications the driver owes. The port takes the
// rates a UART clocked for 921600 bits/s makes within 2 % (921600 divided by a
// whole number) and refuses others, 250000 or 1000000 say.
void simSend(int port, const std::string& bytes);
std::string simReceive(int port);  // what the control sent since the last call
enum class SimLine { Cts, Dsr, Cd, Ring };
void simSetLine(int port, SimLine line, bool on);
struct SimLines {
    bool dtr = false;
    bool rts = false;
    bool brk = false;
};
SimLines simLines(int port);
enum class SimError { Frame, Parity, Overrun, Break, ReceiveOverflow };
void simInjectError(int port, SimError error);
void simHold(int port, bool hold);  // the far end stops / resumes taking bytes
// Paced, what the port writes reaches the far end at the line's rate through
// a 4 KiB transmit FIFO, which a flush of the transmit queue empties (as a
// device's kernel queue); otherwise at once.
void simPace(int port, bool paced);

}  // namespace vexplat::comm
