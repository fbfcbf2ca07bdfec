// The mouse and keyboard drivers of the menu program: clients of the
// recorder's keyboard/mouse service "/tmp/mksvr" (docs/menu_screen.md).
//
// The mouse client binds "/tmp/mc<pid>", writes the u32 0 and reads the
// u32 button set; it then reads 16-byte records (i32 dx, dy, dz, buttons).
// The keyboard client binds "/tmp/kc<pid>", writes the u32 1 and reads
// 4-byte records (u8 state 1 pressed / 2 released, u8 code, u8 value, u8 0;
// the key is code << 8 | value).
//
// Opening waits for the service without limit (a try every 10 ms). A record
// split over several reads is put together before it is taken. At the end
// of the stream or an error the driver closes its socket and tells the
// engine it has none; the engine then reads it every 10 ms, and each such
// read tries to connect again (a new mouse client's button answer is taken
// from the stream before its records).
#pragma once

#include "winsys/device.h"

namespace kiv::menu {

extern winsys::MouseDevice mousedev;
extern winsys::KbdDevice kbddev;

int SockMou_Open(winsys::MouseDevice* dev);
void SockMou_Close();
int SockMou_GetButtonInfo();
void SockMou_GetDefaultAccel(int* scale, int* threshold);
int SockMou_Read(int* dx, int* dy, int* dz, int* buttons);

int SockKbd_Open(winsys::KbdDevice* dev);
int SockKbd_Close();
void SockKbd_GetModifierInfo(int* modifiers, int* current);
int SockKbd_Read(int* key, int* modifiers, int* scancode);

// The descriptors now (-1 while a driver is closed or has lost its link).
int SockMou_Fd();
int SockKbd_Fd();

}  // namespace kiv::menu
