#!/usr/bin/python3
# X of the sample machine: servo on, jog, stop, to 50 and back, homing.
import dbus, subprocess, time, xml.etree.ElementTree as ET
bus = dbus.SessionBus()
get = lambda path, name: dbus.Interface(bus.get_object('VelomarchSRV.Velomarch', path), name)
factory = get('/VelomarchSRV', 'VelomarchSRV.Factory')
path = factory.CreateInstance()  # this client's object, alive while `bus` is
srv = get(path, 'VelomarchSRV.IVelomarch')
read = lambda axis, kind: srv.ReadAxisRegister(1, axis, 0, kind)[1]  # (hr, value, error)
def x(command, position=0.0, mode=1, speed=6000.0):
    hr, error = srv.SendCommandAxis(1, 'X', 0, command, position, mode, speed, 0.0, 0.0)
    assert (hr, error) == (0, 0), f'command {command}: ({hr}, {error})'
def wait(what, done, end=time.monotonic() + 300):  # all of it within 300 s
    while not done():
        assert time.monotonic() < end, what
        time.sleep(0.02)
at_rest = lambda: read('X', 28) == 0  # 28: X's manual command busy flag
def to(target):  # mode 1: absolute; the command ends before X has settled on its target
    x(3, target); wait(f'to {target}', lambda: at_rest() and abs(read('X', 1) - target) < 1e-4)
axes = srv.GetNumberAndNameKindElement(1)[2][2][1::2]  # (hr, n, (vt, lb, texts), error)
srv.SystemCommand(2)  # servo on: done once each axis status (12) has 0x400 (0x1: no drive)
wait('servo on', lambda: all(int(read(a, 12)) & 0x401 for a in axes))
start = read('X', 1)
x(1, speed=500.0); time.sleep(0.5); x(2); wait('stop', at_rest)  # jog, stop
print(f'X from {start:.3f} jogged to {read("X", 1):.3f}')
to(50.0); print(f'X at {read("X", 1):.3f}')
to(start)
x(4); wait('homing', at_rest)
assert int(read('X', 12)) & 0x4, 'not referenced'  # status bit 0x4
print(f'X homed, at {read("X", 1):.3f}')
xml = subprocess.run(['busctl', '--user', 'introspect', '--xml-interface',
                      'VelomarchSRV.Velomarch', path], capture_output=True).stdout
ms = ET.fromstring(xml).findall("interface[@name='VelomarchSRV.IVelomarch']/method")
assert len(ms) == 69 and all(a.get('name') for m in ms for a in m.iter('arg'))
print('introspection names every argument of the 69 methods')
factory.Release(path)
