/*
 * Holds the Vexa2000 variants, each tying a module file to its CSP name, mutex prefix and expected
 * drive answer. Rows are found by exact module file name.
 */
#include "keyassist/common/module_table.h"

namespace Kestrane::KeyAssist {

// The GNRB and OSTB rows share the same answer bytes, so the drive's answer alone does not tell
// those variants apart; the configured module name chooses the row.
const std::array<ModuleRow, 10> kVexa2000Modules = {{
    {"MWRBP11V211.dll",
     "Quorvane Vexa2000 CSP For MWRB V1.0",
     "57884D8C-32AF-4091-B09C-8CFBAC08BD9F",
     {0x03, 0x10}},
    {"KSRBP11V211.dll",
     "Quorvane Vexa2000 CSP For KSRB V1.0",
     "FFA1FE94-0E51-4b99-8446-728CD16EA387",
     {0x03, 0x81}},
    {"GNRBP11V211.dll",
     "Quorvane Vexa2000 CSP For GNRB V1.0",
     "BD82430D-DBA6-4d25-A9D6-57ACAD2E4476",
     {0x01, 0x05}},
    {"NFRBP11V211.dll",
     "Quorvane Vexa2000 CSP For NFRB V1.0",
     "318AB989-BFEE-49da-A1E7-971B00D76EED",
     {0x04, 0x03}},
    {"PGRBP11V211.dll",
     "Quorvane Vexa2000 CSP For PGRB V1.0",
     "D2AE6898-78EB-46cd-AC36-5F6B4B304AFD",
     {0x02, 0x72}},
    {"QHRBP11V211.dll",
     "Quorvane Vexa2000 CSP For QHRB V1.0",
     "6EF38A3E-A9F5-414c-868B-01638FF7856C",
     {0x03, 0x58}},
    {"WERBP11V211.dll",
     "Quorvane Vexa2000 CSP For WERB V1.0",
     "F5F49963-E212-4e13-99E7-D65C8FF36296",
     {0x03, 0x82}},
    {"BXRBP11V211.dll",
     "Quorvane Vexa2000 CSP For BXRB V1.0",
     "ED215FF7-0D2A-4795-B99E-56C1F059C9F9",
     {0x03, 0x39}},
    {"VLRBP11V211.dll",
     "Quorvane Vexa2000 CSP For VLRB V1.0",
     "B368CA17-77B1-40ec-9C63-2AF846253163",
     {0x03, 0x76}},
    {"OSTBP11V211.dll",
     "Quorvane Vexa2000 CSP For OSTB V1.0",
     "D9CF79EA-CCCF-4743-8A4B-3F5362C07990",
     {0x01, 0x05}},
}};

// A linear scan in table order with a case-sensitive comparison, so the first matching row wins.
// Every row has a module file, so an empty name finds nothing.
const ModuleRow* FindModuleRow(std::string_view moduleName) {
  for (const ModuleRow& row : kVexa2000Modules)
    if (row.moduleFile == moduleName) return &row;
  return nullptr;
}

}  // namespace Kestrane::KeyAssist
