#!/usr/bin/env python3
"""A host that only dlopens the plug-in, as a game does, run inside the Debian 11 root.

Usage: debian11_host.py LIBRARY EXPECTED_GLIBC

Loads LIBRARY with dlopen (RTLD_NOW, so every import must resolve at once), finds the one
effect through the entry, renders noise from a source 2 m to the listener's right and one 2 m to
the left at 48 kHz, and checks that the nearer ear is the louder one. Exits non-zero with one
line on stderr on any failure.
"""
import ctypes
import os
import random
import sys

RATE_HZ = 48000
BUFFER_FRAMES = 1024
BUFFERS = 12
MIN_EAR_RATIO = 2.0  # energy of the near ear over the far ear: at least 3 dB


class SpatialSourceInfo(ctypes.Structure):
    _fields_ = [("listenerMatrix", ctypes.c_float * 16), ("sourceMatrix", ctypes.c_float * 16),
                ("outputFactor", ctypes.c_float), ("reserved0", ctypes.c_uint32),
                ("attenuationAngleDegrees", ctypes.c_float)]


class HostEffectState(ctypes.Structure):
    _fields_ = [("reserved0", ctypes.c_uint32), ("sampleRate", ctypes.c_uint32),
                ("reserved1", ctypes.c_uint8 * 24), ("effectData", ctypes.c_void_p),
                ("reserved2", ctypes.c_uint8 * 16),
                ("spatialInfo", ctypes.POINTER(SpatialSourceInfo))]


STATE = ctypes.POINTER(HostEffectState)
CREATE = ctypes.CFUNCTYPE(ctypes.c_int32, STATE)
PROCESS = ctypes.CFUNCTYPE(ctypes.c_int32, STATE, ctypes.POINTER(ctypes.c_float),
                           ctypes.POINTER(ctypes.c_float), ctypes.c_uint32, ctypes.c_uint32,
                           ctypes.c_uint32)


class AudioEffectDefinition(ctypes.Structure):
    _fields_ = [("recordSize", ctypes.c_uint32), ("parameterRecordSize", ctypes.c_uint32),
                ("interfaceVersion", ctypes.c_uint32), ("effectVersion", ctypes.c_uint32),
                ("auxWord", ctypes.c_uint32), ("parameterCount", ctypes.c_int32),
                ("flags", ctypes.c_uint64), ("name", ctypes.c_char * 32),
                ("onCreate", CREATE), ("onRelease", CREATE), ("spareSlotA", ctypes.c_void_p),
                ("onProcess", PROCESS), ("spareSlotB", ctypes.c_void_p),
                ("parameterTable", ctypes.c_void_p), ("onSetFloatParameter", ctypes.c_void_p),
                ("onGetFloatParameter", ctypes.c_void_p), ("onReservedQuery", ctypes.c_void_p)]


def fail(message):
    print(f"debian11 host: {message}", file=sys.stderr)
    sys.exit(1)


def ear_energies(definition, x_metres):
    info = SpatialSourceInfo()
    for i in range(0, 16, 5):
        info.listenerMatrix[i] = info.sourceMatrix[i] = 1.0
    info.sourceMatrix[12] = x_metres  # +x is the listener's right
    info.outputFactor = 1.0
    state = HostEffectState()
    state.sampleRate = RATE_HZ
    state.spatialInfo = ctypes.pointer(info)
    if definition.onCreate(ctypes.byref(state)) != 0:
        fail("create failed")
    noise = random.Random(1)
    samples = 2 * BUFFER_FRAMES
    source = (ctypes.c_float * samples)()
    out = (ctypes.c_float * samples)()
    left = right = 0.0
    for buffer in range(BUFFERS):
        for i in range(BUFFER_FRAMES):
            source[2 * i] = source[2 * i + 1] = noise.uniform(-0.25, 0.25)
        if definition.onProcess(ctypes.byref(state), source, out, BUFFER_FRAMES, 2, 2) != 0:
            fail("process failed")
        if buffer == 0:
            continue  # one block of latency: the first buffer is silence
        left += sum(out[i] * out[i] for i in range(0, samples, 2))
        right += sum(out[i] * out[i] for i in range(1, samples, 2))
    if definition.onRelease(ctypes.byref(state)) != 0:
        fail("release failed")
    if not (left == left and right == right) or left == float("inf") or right == float("inf"):
        fail(f"output is not finite for a source at x = {x_metres} m")
    return left, right


def main():
    if len(sys.argv) != 3:
        fail("usage: debian11_host.py LIBRARY EXPECTED_GLIBC")
    glibc = os.confstr("CS_GNU_LIBC_VERSION")
    if glibc != f"glibc {sys.argv[2]}":
        fail(f"runs on {glibc}, not glibc {sys.argv[2]}")
    try:
        library = ctypes.CDLL(sys.argv[1], mode=os.RTLD_NOW | os.RTLD_LOCAL)
    except OSError as error:
        fail(f"dlopen failed: {error}")
    entry = library.VantorGetAudioEffectDefinitions
    entry.restype = ctypes.c_int32
    entry.argtypes = [ctypes.POINTER(ctypes.POINTER(ctypes.POINTER(AudioEffectDefinition)))]
    table = ctypes.POINTER(ctypes.POINTER(AudioEffectDefinition))()
    if entry(ctypes.byref(table)) != 1:
        fail("the entry does not report one effect")
    definition = table[0].contents
    if definition.name != b"Veltrix Spatializer":
        fail(f"unexpected effect name {definition.name!r}")

    for x_metres, near in ((2.0, "right"), (-2.0, "left")):
        left, right = ear_energies(definition, x_metres)
        near_energy, far_energy = (right, left) if near == "right" else (left, right)
        if not near_energy > MIN_EAR_RATIO * far_energy:
            fail(f"source at x = {x_metres} m: {near} ear energy {near_energy:.4g}, "
                 f"other ear {far_energy:.4g}: the {near} ear is not the louder")
        print(f"debian11 host: {glibc}, source at x = {x_metres:+} m: {near} ear "
              f"{near_energy / far_energy:.1f}x the other's energy")


main()
