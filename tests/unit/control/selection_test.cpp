// Mouse selection and the selection properties: hit testing, dragging over
// one and several rows, shift-extend, SelStart/SelLength limits and SelText.
#include "emulation_fixture.h"

namespace controltest {
namespace {

class SelectionTest : public EmulationTest {
protected:
    LPARAM Point(int row, int column, int dx = 1) const {
        const int x = column * host().record.CellWidth + dx;
        const int y = (row - host().record.TopRow) * host().record.CellHeight + 1;
        return static_cast<LPARAM>(MAKELONG(static_cast<WORD>(x), static_cast<WORD>(y)));
    }
    void Drag(int row, int column, int toRow, int toColumn, WPARAM keys = 0) {
        Send(WM_LBUTTONDOWN, MK_LBUTTON | keys, Point(row, column));
        Send(WM_MOUSEMOVE, MK_LBUTTON | keys, Point(toRow, toColumn));
        Send(WM_LBUTTONUP, keys, Point(toRow, toColumn));
    }
    LONG GetLong(WORD index) {
        LONG value = -12345;
        EXPECT_EQ(Send(HM_GETPROPERTY, index, reinterpret_cast<LPARAM>(&value)), 0);
        return value;
    }
    std::string Selected() {
        std::string cells;
        for (int row = -record().ScrollRows; row < record().Rows; ++row) {
            for (int column = 0; column < record().Columns; ++column) {
                // Blank cells: the background shows the attribute.
                if (Pixel(column * record().CellWidth + 1,
                          (row - record().TopRow) * record().CellHeight + 1) == WHITE) {
                    cells += std::to_string(row) + ":" + std::to_string(column) + " ";
                }
            }
        }
        return cells;
    }
};

TEST_F(SelectionTest, DraggingOnOneRow) {
    MakeTerminal(20, 4, 640, 400, VT100);
    StartFromGrey();
    Write("0123456789abcdefghij");
    Drag(0, 5, 0, 10);
    EXPECT_EQ(GetLong(IndexSelLength), 5);
    EXPECT_EQ(GetLong(IndexSelStart), 5);
    EXPECT_EQ(GetCounted(IndexSelText), "56789a") << "both end cells on one row";
    EXPECT_EQ(GetCapture(), 0) << "button up releases the capture";

    // A pixel exactly on a border belongs to the cell on its left.
    Send(WM_LBUTTONDOWN, MK_LBUTTON, Point(0, 3, 0));
    Send(WM_LBUTTONUP, 0, Point(0, 3, 0));
    EXPECT_EQ(GetLong(IndexSelStart), 2);
    EXPECT_EQ(GetLong(IndexSelLength), 0) << "a click selects nothing";
    EXPECT_EQ(GetCounted(IndexSelText), "");

    // The last column is never hit.
    Drag(0, 0, 0, 19);
    EXPECT_EQ(record().SelEndColumn, 18);
    Drag(0, 0, 0, 40);
    EXPECT_EQ(record().SelEndColumn, 18) << "beyond the grid";
}

TEST_F(SelectionTest, DraggingOverRowsAndBack) {
    MakeTerminal(10, 4, 640, 400, VT100);
    Write("line one\r\nab");
    Drag(0, 5, 1, 2);
    EXPECT_EQ(GetCounted(IndexSelText), "one\r\nab");
    EXPECT_EQ(GetLong(IndexSelLength), 7) << "cells from start to end";
    Drag(1, 2, 0, 5);
    EXPECT_EQ(record().SelStartRow, 0) << "dragging up swaps the ends";
    EXPECT_EQ(record().SelStartColumn, 5);
    EXPECT_EQ(record().SelAnchorRow, 1);
    EXPECT_EQ(GetCounted(IndexSelText), "one\r\nab");

    Drag(0, 1, 3, 1);
    EXPECT_EQ(GetCounted(IndexSelText), "ine one\r\nab\r\n\r\n") << "blank rows stay as lines";
}

TEST_F(SelectionTest, SelectedCellsArePainted) {
    MakeTerminal(10, 3, 640, 400, VT100);
    StartFromGrey();
    Write("\x0c");  // blank, grey on black
    Drag(0, 7, 1, 2);
    Paint();
    EXPECT_EQ(Selected(), "0:7 0:8 0:9 1:0 1:1 ") << "the end cell of several rows is left out";
}

TEST_F(SelectionTest, ShiftExtendsFromTheAnchor) {
    MakeTerminal(20, 4, 640, 400, VT100);
    Write("0123456789abcdefghij");
    Drag(0, 5, 0, 8);
    Send(WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, Point(0, 12));
    Send(WM_LBUTTONUP, MK_SHIFT, Point(0, 12));
    EXPECT_EQ(GetCounted(IndexSelText), "56789abc");
    Send(WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, Point(0, 2));
    Send(WM_LBUTTONUP, MK_SHIFT, Point(0, 2));
    EXPECT_EQ(GetCounted(IndexSelText), "2345") << "and the other way, from the same anchor";
    // Moving without the capture does nothing.
    Send(WM_MOUSEMOVE, 0, Point(2, 2));
    EXPECT_EQ(record().SelEndRow, 0);
}

TEST_F(SelectionTest, SelStartAndSelLength) {
    MakeTerminal(10, 3, 640, 400, VT100);
    Write("abcdefghij0123456789");
    EXPECT_EQ(Set(IndexSelStart, 30), 380);
    EXPECT_EQ(Set(IndexSelStart, -1), 380);
    EXPECT_EQ(Set(IndexSelStart, 29), 0);
    EXPECT_EQ(GetLong(IndexSelLength), 0);
    EXPECT_EQ(Set(IndexSelLength, 2), 380) << "past the last row";
    ASSERT_EQ(Set(IndexSelStart, 3), 0);
    ASSERT_EQ(Set(IndexSelLength, 3), 0);
    EXPECT_EQ(GetLong(IndexSelLength), 2) << "three cells marked, length reads n - 1";
    EXPECT_EQ(GetCounted(IndexSelText), "def");
    ASSERT_EQ(Set(IndexSelLength, 12), 0);
    EXPECT_EQ(GetLong(IndexSelLength), 11);
    EXPECT_EQ(GetCounted(IndexSelText), "defghij\r\n0123");
    ASSERT_EQ(Set(IndexSelLength, 0), 0);
    EXPECT_EQ(GetLong(IndexSelLength), 0);
    EXPECT_EQ(Set(IndexSelLength, -1), 380);
    EXPECT_EQ(Set(IndexSelLength, 0x7FFFFFFF), 380) << "no 32-bit wrap";
    EXPECT_EQ(Set(IndexSelText, 0), 70);
}

TEST_F(SelectionTest, ASelectionInTheScrollBackMovesWithItsText) {
    MakeTerminal(10, 2, 640, 400, VT100);
    ASSERT_EQ(Set(IndexScrollRows, 5), 0);
    Write("first\r\nsecond");
    ASSERT_EQ(Set(IndexSelStart, 0), 0);
    ASSERT_EQ(Set(IndexSelLength, 5), 0);
    Write("\r\nthird\r\nfourth");
    EXPECT_EQ(record().SelStartRow, -2);
    EXPECT_EQ(GetLong(IndexSelStart), -20);
    EXPECT_EQ(GetCounted(IndexSelText), "first");
    ASSERT_EQ(Set(IndexSelLength, 12), 0) << "rounded toward minus infinity";
    EXPECT_EQ(record().SelEndRow, -1);
    EXPECT_EQ(record().SelEndColumn, 1);
}

// Out of range: points far outside the window, a stale selection over rows
// the buffer no longer holds, a grid of one cell.
TEST_F(SelectionTest, PointsAndRowsOutsideTheGrid) {
    MakeTerminal(1, 1, 640, 400, VT100);
    Write("\x1b[?7lx");
    for (int x : {-32768, -1, 0, 7, 8, 32767}) {
        for (int y : {-32768, -1, 0, 15, 16, 32767}) {
            const LPARAM point =
                static_cast<LPARAM>(MAKELONG(static_cast<WORD>(x), static_cast<WORD>(y)));
            Send(WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, point);
            Send(WM_MOUSEMOVE, MK_LBUTTON, point);
            Send(WM_LBUTTONUP, 0, point);
            EXPECT_EQ(record().SelStartRow, 0);
            EXPECT_EQ(record().SelEndColumn, 0);
        }
    }
    record().SelStartRow = -3;
    record().SelEndRow = 4;
    record().SelAnchorRow = -9;
    EXPECT_EQ(GetCounted(IndexSelText), "\r\n\r\n\r\nx\r\n\r\n\r\n\r\n");
    Send(WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, 0);
    EXPECT_EQ(record().SelAnchorRow, 0) << "the anchor is brought onto the one row";
    Send(WM_LBUTTONUP, 0, 0);
}

}  // namespace
}  // namespace controltest
