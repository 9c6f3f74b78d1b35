/*
 * Matches USB devices by whole serial number and port, an empty string meaning not given or
 * unknown.
 */
#include "usbDevice.h"

#include <cstring>

bool isWantedDevice(const UsbDevice& device, const char* serial, const char* port)
{
    // Tested before found, so that without either filter a drive with no USB device passes too.
    if (serial[0] == '\0' && port[0] == '\0') {
        return true;
    }
    return device.found && (serial[0] == '\0' || std::strcmp(device.serial, serial) == 0) &&
           (port[0] == '\0' || std::strcmp(device.port, port) == 0);
}

bool isSameBoard(const UsbDevice& board, const UsbDevice& other)
{
    if (!board.found || !other.found) {
        return false;
    }
    if (board.serial[0] != '\0') {
        return std::strcmp(board.serial, other.serial) == 0;
    }
    // A device that reports a serial is another board, even at the same port.
    return board.port[0] != '\0' && other.serial[0] == '\0' && std::strcmp(board.port, other.port) == 0;
}
