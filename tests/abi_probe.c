/* A 32-bit host's view of ms_client.dll, as old game hosts call it.
 *
 * Loads the DLL by name and looks the four exports up under their plain
 * names, then calls each from a small assembly trampoline that controls the
 * stack exactly: the stack pointer at the call is misaligned by 0, 4, 8 and
 * 12 bytes (old compilers keep only 4-byte alignment), extra arguments are
 * pushed (the host may pass any), and after the call the trampoline records
 * the stack pointer (the caller cleans up: it must be unchanged) and the
 * callee-saved registers EBX, ESI, EDI and EBP (loaded with markers before
 * the call). Records land in a buffer with guard bytes on both sides.
 *
 * Needs ms-sim on 127.0.0.1:28900. Prints a line per check and
 * "N passed, N failed"; exits 0 only when nothing failed. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "ms_client.h"

#if !defined(__i386__)
#error "the probe is for 32-bit x86 hosts"
#endif

static int g_passed;
static int g_failed;

/* quiet: a pass is counted without a line (the per-call convention
 * checks, of which there are many). */
static void Report(int ok, const char* what, int quiet) {
  if (ok) {
    ++g_passed;
    if (!quiet) printf("ok: %s\n", what);
  } else {
    ++g_failed;
    printf("FAILED: %s\n", what);
  }
}

static void Check(int ok, const char* what) { Report(ok, what, 0); }

/* What the trampoline saw. */
typedef struct {
  uint32_t esp_before; /* at the call instruction */
  uint32_t esp_after;  /* right after the callee returned */
  uint32_t ebx, esi, edi, ebp;
} CallRecord;

#define MARK_EBX 0xB0B0B0B0u
#define MARK_ESI 0x51515151u
#define MARK_EDI 0xD1D1D1D1u
#define MARK_EBP 0xEBEBEBEBu

/* State the trampoline keeps while EBP holds a marker. One thread only. */
__attribute__((used)) uint32_t g_frame;
__attribute__((used)) uint32_t g_target;
__attribute__((used)) uint32_t g_seen[6];

/* int32_t Trampoline(void *fn, uint32_t arg, uint32_t count,
 *                    uint32_t misalign): aligns the stack to 16, lowers it
 * by misalign bytes, pushes count copies of arg, loads the markers and
 * calls fn; then records ESP and the four registers in g_seen and returns
 * what fn returned. */
int32_t Trampoline(FARPROC fn, uint32_t arg, uint32_t count, uint32_t misalign);
__asm__(
    ".text\n"
    ".globl _Trampoline\n"
    "_Trampoline:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl %ebp, _g_frame\n"
    "  movl 8(%ebp), %eax\n"
    "  movl %eax, _g_target\n"
    "  movl 12(%ebp), %edx\n"
    "  movl 16(%ebp), %ecx\n"
    "  andl $-16, %esp\n"
    "  subl 20(%ebp), %esp\n"
    "0:\n"
    "  testl %ecx, %ecx\n"
    "  jz 1f\n"
    "  pushl %edx\n"
    "  decl %ecx\n"
    "  jmp 0b\n"
    "1:\n"
    "  movl %esp, _g_seen\n"
    "  movl $0xB0B0B0B0, %ebx\n"
    "  movl $0x51515151, %esi\n"
    "  movl $0xD1D1D1D1, %edi\n"
    "  movl $0xEBEBEBEB, %ebp\n"
    "  call *_g_target\n"
    "  movl %esp, _g_seen+4\n"
    "  movl %ebx, _g_seen+8\n"
    "  movl %esi, _g_seen+12\n"
    "  movl %edi, _g_seen+16\n"
    "  movl %ebp, _g_seen+20\n"
    "  movl _g_frame, %ebp\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

/* Calls fn through the trampoline and checks the calling convention. */
static int32_t Call(const char* name, FARPROC fn, uint32_t arg, uint32_t count,
                    uint32_t misalign) {
  char what[160];
  const int32_t result = Trampoline(fn, arg, count, misalign);
  CallRecord seen;
  memcpy(&seen, g_seen, sizeof seen);
  snprintf(what, sizeof what,
           "%s with %u argument(s), stack misaligned by %u: caller cleans up, "
           "EBX ESI EDI EBP kept",
           name, (unsigned)count, (unsigned)misalign);
  Report(seen.esp_after == seen.esp_before && seen.ebx == MARK_EBX &&
             seen.esi == MARK_ESI && seen.edi == MARK_EDI &&
             seen.ebp == MARK_EBP &&
             (seen.esp_before + 4 * count) % 16 == (16 - misalign) % 16,
         what, 1);
  return result;
}

#define GUARD_BYTES 64
#define GUARD 0xA5

static int Guarded(const unsigned char* bytes, size_t length) {
  size_t i;
  for (i = 0; i < length; ++i)
    if (bytes[i] != GUARD) return 0;
  return 1;
}

int main(void) {
  static const uint32_t misaligns[] = {0, 4, 8, 12};
  HMODULE dll = LoadLibraryA("ms_client.dll");
  FARPROC reset, info, id, verify;
  size_t m;
  char what[160];

  Check(dll != NULL, "ms_client.dll loads by name");
  if (!dll) goto done;
  reset = GetProcAddress(dll, "sms_clientReset");
  info = GetProcAddress(dll, "GetServerInfo");
  id = GetProcAddress(dll, "GetPlayerID");
  verify = GetProcAddress(dll, "VerifyNolkVersion");
  Check(reset && info && id && verify,
        "the four exports are found under their plain names");
  Check(!GetProcAddress(dll, "_GetServerInfo") &&
            !GetProcAddress(dll, "GetServerInfo@4") &&
            !GetProcAddress(dll, "_sms_clientReset@0"),
        "no decorated names");
  if (!reset || !info || !id || !verify) goto done;

  for (m = 0; m < 4; ++m) {
    /* Hosts may pass anything to the version check. */
    Check(Call("VerifyNolkVersion", verify, 0x12345678u, (uint32_t)m,
               misaligns[m]) == 0,
          "VerifyNolkVersion answers 0");
  }

  {
    unsigned char buffer[GUARD_BYTES + 32];
    memset(buffer, GUARD, sizeof buffer);
    Check(Call("GetPlayerID", id, (uint32_t)(uintptr_t)(buffer + GUARD_BYTES),
               1, 8) == 0,
          "GetPlayerID answers 0");
    Check(strlen((const char*)buffer + GUARD_BYTES) == 12 &&
              memcmp(buffer + GUARD_BYTES + 8, "FFFF", 4) == 0,
          "GetPlayerID writes 12 characters ending in FFFF");
    Check(Guarded(buffer, GUARD_BYTES) &&
              Guarded(buffer + GUARD_BYTES + 13,
                      sizeof buffer - GUARD_BYTES - 13),
          "GetPlayerID writes exactly 13 bytes");
  }

  for (m = 0; m < 4; ++m) {
    unsigned char buffer[GUARD_BYTES + sizeof(ServerRecord) + GUARD_BYTES];
    ServerRecord record;
    int records = 0;
    int answer;
    int fields_ok = 1;
    snprintf(what, sizeof what, "sms_clientReset answers 0 (misaligned by %u)",
             (unsigned)misaligns[m]);
    Check(Call("sms_clientReset", reset, 0, 0, misaligns[m]) == 0, what);
    do {
      memset(buffer, GUARD, sizeof buffer);
      answer = Call("GetServerInfo", info,
                    (uint32_t)(uintptr_t)(buffer + GUARD_BYTES), 1,
                    misaligns[(m + 1) % 4]);
      memcpy(&record, buffer + GUARD_BYTES, sizeof record);
      if (!Guarded(buffer, GUARD_BYTES) ||
          !Guarded(buffer + GUARD_BYTES + sizeof record, GUARD_BYTES))
        fields_ok = 0;
      if (record.address[0]) {
        ++records;
        /* The fields at their offsets: the address text at 80, a name at
         * 0, the reply time at 220, the limits at 152. */
        if (strncmp(record.address, "127.0.0.", 8) != 0 ||
            record.hostname[0] == 0 || record.ping < 0 || record.ping > 1200 ||
            record.maxplayers == 0 || record.numplayers > record.maxplayers)
          fields_ok = 0;
      }
    } while (answer == 0 && records < 200);
    snprintf(what, sizeof what,
             "GetServerInfo delivers %d records of 1040 bytes, guards intact, "
             "fields at their offsets",
             records);
    Check(fields_ok && records > 0 && answer == 1, what);
  }

done:
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
