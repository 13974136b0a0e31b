/* What the Windows installer test asks Windows itself, run under Wine:
 *   windows_probe version FILE         the version record as the system reads it: the fixed
 *                                      file version (what the update compares) and the strings
 *   windows_probe hold FILE SECONDS    keeps FILE open without sharing delete, as a virus
 *                                      scanner or an open editor does, so that renaming it fails
 */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static int PrintVersion(const wchar_t* file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) {
        fwprintf(stderr, L"no version record in %ls\n", file);
        return 1;
    }
    void* data = malloc(size);
    if (!data || !GetFileVersionInfoW(file, 0, size, data)) {
        fwprintf(stderr, L"cannot read the version record of %ls\n", file);
        free(data);
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (VerQueryValueW(data, L"\\", (void**)&fixed, &length) && fixed &&
        length >= sizeof(*fixed)) {
        wprintf(L"Fixed=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
    }
    WORD* translation = NULL;
    if (VerQueryValueW(data, L"\\VarFileInfo\\Translation", (void**)&translation, &length) &&
        translation && length >= 4) {
        static const wchar_t* const names[] = {L"FileVersion", L"ProductVersion",
                                               L"ProductName", L"CompanyName",
                                               L"FileDescription", L"LegalCopyright"};
        for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
            wchar_t key[128];
            swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0],
                     translation[1], names[i]);
            wchar_t* value = NULL;
            if (VerQueryValueW(data, key, (void**)&value, &length) && value)
                wprintf(L"%ls=%ls\n", names[i], value);
        }
    }
    free(data);
    return 0;
}

static int Hold(const wchar_t* file, int seconds) {
    HANDLE handle = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"cannot open %ls: %lu\n", file, GetLastError());
        return 1;
    }
    wprintf(L"held\n");
    fflush(stdout);
    Sleep((DWORD)seconds * 1000);
    CloseHandle(handle);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && wcscmp(argv[1], L"version") == 0) return PrintVersion(argv[2]);
    if (argc == 4 && wcscmp(argv[1], L"hold") == 0) return Hold(argv[2], _wtoi(argv[3]));
    fwprintf(stderr, L"usage: windows_probe version FILE | hold FILE SECONDS\n");
    return 2;
}
