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
        f.write('#ifdef %s\n  fprintf(out, "%s 0x%%x\\n", (unsigned)(uint32_t)(%s));\n#else\n  fprintf(out, "%s -\\n");\n#endif\n' % (n, n, expr, n))
    f.write('  return fclose(out) != 0;\n}\n')
