// Pairing material of the emulated iPhones, in <emulator home>/pairrecords/: the host's pairing record of each
// paired phone (<udid>.plist, what usbmuxd's ReadPairRecord returns), each phone's own key
// (<udid>.device-key.pem, which signs its side of the lockdown TLS session) and the host's SystemBUID
// (SystemConfiguration.plist). Generated with OpenSSL as libimobiledevice generates them: an RSA root that signs
// the host and device certificates.
#pragma once

#include <string>

#include "base/error.h"

namespace nolvo::emulator::iphone {

std::string PairRecordPath(const std::string& home, const std::string& udid);
std::string DeviceKeyPath(const std::string& home, const std::string& udid);

// The host's SystemBUID, made once per emulator home.
base::Result<std::string> SystemBUID(const std::string& home);

// The phone's RSA key (made on first use) and its public half as PKCS#1 PEM (lockdown's DevicePublicKey).
base::Result<std::string> DevicePrivateKeyPem(const std::string& home, const std::string& udid);
base::Result<std::string> DevicePublicKeyPem(const std::string& home, const std::string& udid);

// Writes a complete new pairing record for the phone (DeviceCertificate for its key, HostCertificate,
// HostPrivateKey, RootCertificate, RootPrivateKey, HostID, SystemBUID, WiFiMACAddress, EscrowBag), replacing
// any earlier one.
base::Status WritePairRecord(const std::string& home, const std::string& udid);
// Writes record bytes as given (usbmuxd's SavePairRecord).
base::Status SavePairRecordData(const std::string& home, const std::string& udid, const std::string& data);
base::Result<std::string> ReadPairRecordData(const std::string& home, const std::string& udid);
// Removes the record; a missing one is no error.
base::Status RemovePairRecord(const std::string& home, const std::string& udid);

// Marks the phone paired (writing a new record) or unpaired (removing it) in the emulator's state.
base::Status PairPhone(const std::string& home, const std::string& udid);
base::Status UnpairPhone(const std::string& home, const std::string& udid);

// A UDID is used in file names: refused unless it is hex digits and dashes.
bool ValidUDID(const std::string& udid);

}  // namespace nolvo::emulator::iphone
