"""The exported interface of the driver library: one table for every platform.

Each entry gives an export's name as qx40link.h (or, for the qx40_ names,
the extension header qx40link_ext.h) declares it, its result type and its
argument types, in order. The Linux library exports every name as it
stands. On 32-bit Windows every export is stdcall, and five of them are
exported under their decorated stdcall names ("_" + name + "@" + argument
bytes); `exported_name` derives those from the same table.
"""

from ctypes import (POINTER, Structure, _Pointer, c_char_p, c_double, c_int32, c_uint8, c_uint16, c_uint32,
                    c_uint64, c_void_p, sizeof)

_u8 = c_uint8
_u16 = c_uint16
_u32 = c_uint32
_p_u8 = POINTER(c_uint8)
_p_u16 = POINTER(c_uint16)
_p_u32 = POINTER(c_uint32)
_p_i32 = POINTER(c_int32)
_p_double = POINTER(c_double)
_p_u64 = POINTER(c_uint64)


class ScanStatus(Structure):
    """qx40_scan_status_t of qx40link_ext.h, field for field."""

    _fields_ = [
        ("size", c_uint32),
        ("running", c_uint32),
        ("recordsReceived", c_uint64),
        ("scansStored", c_uint64),
        ("scansNotStored", c_uint64),
        ("recordsRejected", c_uint64),
        ("recordsDrained", c_uint64),
        ("rowsWritten", c_uint64),
        ("failedWriteRow", c_uint64),
        ("firstRecordTime", c_double),
        ("intervalClockHz", c_double),
        ("intervalCount", c_uint32),
        ("failedWriteError", c_int32),
        ("traceWriteError", c_int32),
        ("endCause", c_uint32),
        ("scanCountLimit", c_uint32),
        ("pointsPerScan", c_uint32),
        ("ringCapacity", c_uint32),
        ("reserved", c_uint32),
    ]


_p_status = POINTER(ScanStatus)

# (name, result, argument types)
EXPORTS = (
    # process entry
    ("DllEntryPoint", c_int32, (c_void_p, _u32, c_void_p)),
    # setup: built-in defaults, configuration file
    ("EX_SetDevToDefaultSetup", _u8, ()),
    ("EX_SetDevToIniSetup", _u8, ()),
    ("EX_WriteCurrentConfigToIniFile", _u8, ()),
    # configuration accessors
    ("EX_SetCOMport", _u8, (_u8,)),
    ("EX_GetCOMport", _u8, (_p_u8,)),
    ("EX_SetGain", _u8, (_u8,)),
    ("EX_GetGain", _u8, (_p_u8,)),
    ("EX_SetRemoteAverage", _u8, (_u16,)),
    ("EX_GetRemoteAverage", _u8, (_p_u16,)),
    ("EX_SetPolarity", _u8, (_u8,)),
    ("EX_GetPolarity", _u8, (_p_u8,)),
    ("EX_SetFilter", _u8, (_u8,)),
    ("EX_GetFilter", _u8, (_p_u8,)),
    ("EX_SetRate", _u8, (c_double,)),
    ("EX_GetRate", _u8, (_p_double,)),
    ("EX_SetScanType", _u8, (_u8,)),
    ("EX_GetScanType", _u8, (_p_u8,)),
    ("EX_SetSingleChanScanChanCode", _u8, (_u8,)),
    ("EX_GetSingleChanScanChanCode", _u8, (_p_u8,)),
    # sign-on
    ("EX_InitDev", _u8, ()),
    ("EX_Reset", _u8, ()),
    # polled operations and calibration
    ("EX_SendDigout", _u8, (_u8,)),
    ("EX_GetDigin", _u8, (_p_u8,)),
    ("EX_GetOneConversion", _u8, (_p_double,)),
    ("EX_SetPolledModeChan", _u8, (_u8, _u8)),
    ("EX_GetPolledModeChan", _u8, (_p_u8, _p_u8)),
    ("EX_SystemCalibration", _u8, ()),
    ("EX_FullScaleCalibration", _u8, ()),
    ("EX_OffsetCalibration", _u8, ()),
    # standby and sleep
    ("EX_Standby", _u8, (_u8,)),
    ("EX_Sleep", _u8, (_u8,)),
    # scan interval
    ("EX_GetScanInterval", _u8, (_p_double,)),
    ("EX_GetScanIntervalMinMax", _u8, (_p_double, _p_double)),
    ("EX_SetToMinScanInterval", _u8, ()),
    ("EX_SetToMaxScanInterval", _u8, ()),
    ("EX_SetToUserScanInterval", _u8, (_p_double,)),
    # multi-channel scan codes
    ("EX_SetMultiChanScanChanCodes", _u8, (_u8, _u8, _u8, _u8, _u8, _u8, _u32)),
    ("EX_GetMultiChanScanChanCodes", _u8, (_p_u8, _p_u8, _p_u8, _p_u8, _p_u8, _p_u8, _p_u8)),
    # continuous scans
    ("EX_StartScan", _u8, ()),
    ("EX_EndScan", _u8, ()),
    ("EX_Run", _u8, ()),
    ("EX_Stop", _u8, ()),
    ("EX_CheckRun", _u8, ()),
    ("EX_GetScanDataDbl", _u8, (_p_double, _u32, _p_u32, _p_u32, _p_u8)),
    ("EX_GetScanDataInt", _u8, (_p_i32, _u32, _p_u32, _p_u32, _p_u8)),
    ("EX_SetDataLogOptions", _u8, (_u8, _u32, _u32)),
    ("EX_GetDataLogOptions", _u8, (_p_u32, _p_u32, _u32)),
    ("EX_SetExperimentName", _u8, (c_char_p,)),
    ("EX_AddLogFileComment", _u8, (c_char_p,)),
    ("EX_SetLengthOfRunMs", _u8, (_u32,)),
    ("EX_SetLengthOfRunSec", _u8, (_u32,)),
    ("EX_SetRunEndBeepOptions", _u8, (_u8, _u32, _u32, _u32, _u32)),
    ("EX_StopRunEndBeep", _u8, ()),
    # diagnostics
    ("EX_ShowDevSetupInfo_MsgBox", _u8, ()),
    ("EX_ShowDevSetupInfo_WriteToFile", _u8, ()),
    ("EX_DoScanDebug", _u8, (_u8,)),
    # the extension interface (qx40link_ext.h), plain names on every target
    ("qx40_interface_version", _u32, ()),
    ("qx40_get_library_version", _u8, (c_char_p, _u32)),
    ("qx40_get_scan_status", _u8, (_p_status,)),
    ("qx40_end_cause_text", c_char_p, (_u32,)),
    ("qx40_get_scan_log_path", _u8, (c_char_p, _u32)),
    ("qx40_take_scans", _u8, (_p_double, _u32, _p_u32, _p_u32, _p_u8, _p_u64)),
    ("qx40_set_scan_count_limit", _u8, (_u32,)),
    ("qx40_get_scan_count_limit", _u8, (_p_u32,)),
    ("qx40_signed_on", _u8, ()),
    ("qx40_set_files_directory", _u8, (c_char_p,)),
    ("qx40_get_files_directory", _u8, (c_char_p, _u32)),
    ("qx40_get_port_path", _u8, (_u8, c_char_p, _u32)),
    ("qx40_check_port", _u8, (_u8, c_char_p, _u32)),
    ("qx40_get_ring_capacity", _u8, (_p_u32, _p_u32)),
)

# Exported under the decorated stdcall name on 32-bit Windows.
DECORATED = frozenset({
    "EX_GetCOMport",
    "EX_GetScanIntervalMinMax",
    "EX_SetToMinScanInterval",
    "EX_SetToMaxScanInterval",
    "EX_SetToUserScanInterval",
})

_SLOT = 4  # bytes of one stdcall argument slot on 32-bit Windows


def argument_bytes(argtypes):
    """Bytes a 32-bit stdcall export removes from the stack: each argument
    fills whole 4-byte slots (a double two). Pointers count one slot, as on
    the 32-bit target, whatever this interpreter's pointer size."""
    total = 0
    for t in argtypes:
        pointer = t in (c_void_p, c_char_p) or issubclass(t, _Pointer)
        size = _SLOT if pointer else sizeof(t)
        total += -(-size // _SLOT) * _SLOT
    return total


def exported_name(name, argtypes, windows):
    """The name under which the library exports `name`."""
    if windows and name in DECORATED:
        return "_%s@%d" % (name, argument_bytes(argtypes))
    return name
