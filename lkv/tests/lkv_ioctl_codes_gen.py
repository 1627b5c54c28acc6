#!/usr/bin/env python3
# Writes a C program that prints, for each name of the tracer's ioctl table, its code in
# the x86-64 kernel headers ("-" when the headers lack the name): lkv_strace_names_test holds
# the table against it. Arguments: the table header and the C file to write.
import re, sys
src, out = sys.argv[1], sys.argv[2]
names = re.findall(r'^LKV_IOCTL_(?:SIZED|SIZE_FREE)\((\w+), (0x[0-9a-f]+)\)', open(src).read(), re.M)
# Requests whose size is the caller's buffer length: the header's macro takes it.
with_length = {'EVIOCGNAME', 'EVIOCGPHYS', 'EVIOCGUNIQ', 'EVIOCGPROP', 'EVIOCGMTSLOTS', 'EVIOCGKEY',
               'EVIOCGLED', 'EVIOCGSND', 'EVIOCGSW'}
# The table's composites of the headers' macros: EVIOCGBIT of one event type, the first and
# last axes of EVIOCGABS and EVIOCSABS. The headers lack the names, not the codes.
composites = {'EVIOCGBIT_EV': 'EVIOCGBIT(EV_SYN, 0)', 'EVIOCGBIT_KEY': 'EVIOCGBIT(EV_KEY, 0)',
              'EVIOCGBIT_REL': 'EVIOCGBIT(EV_REL, 0)', 'EVIOCGBIT_ABS': 'EVIOCGBIT(EV_ABS, 0)',
              'EVIOCGBIT_MSC': 'EVIOCGBIT(EV_MSC, 0)', 'EVIOCGBIT_SW': 'EVIOCGBIT(EV_SW, 0)',
              'EVIOCGBIT_LED': 'EVIOCGBIT(EV_LED, 0)', 'EVIOCGBIT_SND': 'EVIOCGBIT(EV_SND, 0)',
              'EVIOCGBIT_FF': 'EVIOCGBIT(EV_FF, 0)', 'EVIOCGABS_MIN': 'EVIOCGABS(0)',
              'EVIOCGABS_MAX': 'EVIOCGABS(ABS_MAX)', 'EVIOCSABS_MIN': 'EVIOCSABS(0)',
              'EVIOCSABS_MAX': 'EVIOCSABS(ABS_MAX)'}
headers = '''sys/ioctl.h linux/fs.h linux/cdrom.h linux/sockios.h linux/if_bridge.h linux/wireless.h linux/input.h
linux/if_tun.h linux/videodev2.h linux/uvcvideo.h linux/usbdevice_fs.h linux/vt.h linux/kd.h linux/fb.h
linux/loop.h sound/asound.h sound/asequencer.h linux/android/binder.h linux/msdos_fs.h linux/mtio.h
linux/rtc.h linux/random.h linux/nsfs.h scsi/sg.h linux/sockios.h linux/if_bonding.h linux/if_vlan.h
linux/if_frad.h linux/mii.h linux/fiemap.h'''.split()
with open(out, 'w') as f:
    f.write('// Generated from the tracer\'s ioctl table: each name\'s code in the kernel headers.\n')
    f.write('#include <stdio.h>\n#include <stdint.h>\n#include <asm/termbits.h>\n')
    for h in headers:
        f.write('#if __has_include(<%s>)\n#include <%s>\n#endif\n' % (h, h))
    f.write("// The kernel declares this one for its 32-bit compatibility layer only.\nstruct usbdevfs_ioctl32 { int ifno; int ioctl_code; uint32_t data; };\n")
    f.write('int main(int argc, char** argv) {\n  FILE* out = fopen(argv[1], "w");\n  if (!out) return 1;\n')
    for n, _ in names:
        expr = n + '(0)' if n in with_length else n
        # A name the headers lack prints "-", and a composite's code from the macros after it.
        missing = '  fprintf(out, "%s - 0x%%x\\n", (unsigned)(uint32_t)(%s));\n' % (n, composites[n]) \
            if n in composites else '  fprintf(out, "%s -\\n");\n' % n
        f.write('#ifdef %s\n  fprintf(out, "%s 0x%%x\\n", (unsigned)(uint32_t)(%s));\n#else\n%s#endif\n'
                % (n, n, expr, missing))
    f.write('  return fclose(out) != 0;\n}\n')
