// The device setup report: every field of the record as "name: value"
// lines, in a message box or in "DevInfo.txt". It only reads the record.
#pragma once

void ShowSetupReport();
void WriteSetupReportFile();
