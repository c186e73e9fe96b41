// CPU topology and the pieces of a real-time request on Linux and Windows:
// the count of physical performance cores read from sysfs (hybrid
// processors through "cpu_core", asymmetric ones through each CPU's
// capacity, hyper-threads folded through the topology files) or from
// Windows CPU-set records; the D-Bus targets that can grant real-time
// scheduling and when to try the other one; the priority to ask for; and
// the text that names a thread's scheduling class.
//
// Plain functions without state; nothing here reports an error: a missing
// or malformed file leads to the next way of finding the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine::live {

// The kernel's CPU list format ("0-3,8,10-11"): numbers and ranges in the
// order written, repeats kept. Trailing line feeds, carriage returns and
// spaces are ignored, and so is one empty item after a last comma; any
// other malformed item (empty, signed, spaced, more than 9 digits, a
// reversed range or one wider than 65535) empties the whole list.
std::vector<int> parseCpuList(const std::string& text);

// The whole content of a file; false (out unchanged) when it cannot be
// opened.
bool readWholeFile(const std::string& path, std::string& out);

// The number of distinct physical performance cores among `cpus`;
// devicesRoot is the sysfs devices folder (holding "system/cpu" and
// "cpu_core"). 0 for no CPUs.
int linuxPerformanceCoreCount(const std::string& devicesRoot, const std::vector<int>& cpus);

struct CpuSetRecord {
  uint32_t id = 0;
  uint16_t group = 0;
  uint8_t logicalIndex = 0;
  uint8_t coreIndex = 0;
  uint8_t efficiencyClass = 0;  // higher means faster cores
};

// Windows CPU-set information records (little-endian), read until the
// buffer ends or a record is malformed; records shorter than 19 bytes or of
// another type are skipped.
std::vector<CpuSetRecord> parseCpuSetRecords(const uint8_t* data, size_t length);
// The ids of the highest efficiency class; empty when all classes are equal.
std::vector<uint32_t> performanceCpuSetIds(const std::vector<CpuSetRecord>& records);
// Distinct (group, core) pairs of the highest efficiency class.
int cpuSetPerformanceCoreCount(const std::vector<CpuSetRecord>& records);

struct RealtimeServiceTarget {
  bool portal = false;
  const char* service = "";
  const char* objectPath = "";
  const char* interface = "";
  const char* method = "";
};

// The desktop portal (true) or RealtimeKit (false).
RealtimeServiceTarget realtimeServiceTarget(bool portal);
// True when a failed call's error says the service is absent or did not
// answer, and fewer than 2 attempts were made.
bool shouldTryOtherRealtimeService(const std::string& errorText, int attempts);
// ceiling + min(level, 70) - 70, never below 1.
int realtimePriority(int ceiling, int level);
// The class text unchanged; detail is not used.
const char* threadClassText(const char* classText, const void* detail);
// "RealtimeKit is Linux's".
std::string realtimeKitElsewhereText();

}  // namespace zent::engine::live
