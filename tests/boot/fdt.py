"""A small reader of flattened device-tree blobs for the harness checks:
nodes, properties, the reservation block, phandles and the translation of
a "reg" address through the "ranges" of every bus above it."""
import struct

FDT_MAGIC = 0xd00dfeed
BEGIN_NODE, END_NODE, PROP, NOP, END = 1, 2, 3, 4, 9


class Node:
    def __init__(self, name, parent):
        self.name = name
        self.parent = parent
        self.props = {}
        self.children = []

    @property
    def path(self):
        if self.parent is None:
            return '/'
        up = self.parent.path
        return (up if up != '/' else '') + '/' + self.name

    def cells(self, name):
        v = self.props.get(name)
        if v is None:
            return None
        return list(struct.unpack('>%dI' % (len(v) // 4), v[:len(v) // 4 * 4]))

    def strings(self, name):
        v = self.props.get(name)
        if v is None:
            return None
        return [s.decode() for s in v.split(b'\0')[:-1]]

    def string(self, name):
        s = self.strings(name)
        return s[0] if s else None

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()


class Fdt:
    def __init__(self, data):
        (magic, total, off_struct, off_strings, off_rsv, version, _last, _cpu,
         size_strings, size_struct) = struct.unpack('>10I', data[:40])
        if magic != FDT_MAGIC:
            raise ValueError('not a device-tree blob')
        self.data = data[:total]
        self.reserved = []
        off = off_rsv
        while True:
            addr, size = struct.unpack('>QQ', data[off:off + 16])
            off += 16
            if addr == 0 and size == 0:
                break
            self.reserved.append((addr, size))
        strings = data[off_strings:off_strings + size_strings]
        off = off_struct
        self.root = None
        cur = None
        while True:
            tag, = struct.unpack('>I', data[off:off + 4])
            off += 4
            if tag == BEGIN_NODE:
                end = data.index(b'\0', off)
                name = data[off:end].decode()
                off = (end + 4) & ~3
                node = Node(name, cur)
                if cur is None:
                    self.root = node
                else:
                    cur.children.append(node)
                cur = node
            elif tag == END_NODE:
                cur = cur.parent
            elif tag == PROP:
                length, nameoff = struct.unpack('>II', data[off:off + 8])
                off += 8
                pname = strings[nameoff:strings.index(b'\0', nameoff)].decode()
                cur.props[pname] = data[off:off + length]
                off = (off + length + 3) & ~3
            elif tag == NOP:
                continue
            elif tag == END:
                break
            else:
                raise ValueError('bad structure tag %d' % tag)
        self.phandles = {}
        for n in self.root.walk():
            p = n.cells('phandle')
            if p:
                self.phandles[p[0]] = n

    @classmethod
    def load(cls, path):
        with open(path, 'rb') as f:
            return cls(f.read())

    def node(self, path):
        """Node by absolute path (unit addresses included), or None."""
        n = self.root
        for part in [p for p in path.split('/') if p]:
            m = [c for c in n.children if c.name == part]
            if not m:
                return None
            n = m[0]
        return n

    def compatible(self, compat):
        return [n for n in self.root.walk() if compat in (n.strings('compatible') or [])]

    @staticmethod
    def _counts(node):
        a = node.cells('#address-cells')
        s = node.cells('#size-cells')
        return (a[0] if a else 2), (s[0] if s else 1)

    @staticmethod
    def _num(cells):
        v = 0
        for c in cells:
            v = (v << 32) | c
        return v

    def regs(self, node):
        """The node's "reg" as (bus address, size) pairs of its parent's bus."""
        ac, sc = self._counts(node.parent)
        cells = node.cells('reg') or []
        step = ac + sc
        return [(self._num(cells[i:i + ac]), self._num(cells[i + ac:i + step]))
                for i in range(0, len(cells) - step + 1, step)]

    def translate(self, node, addr):
        """CPU address of a bus address of the node's parent bus, or None."""
        bus = node.parent
        while bus.parent is not None:
            r = bus.props.get('ranges')
            if r is None:
                return None
            if len(r) == 0:
                bus = bus.parent
                continue
            cac, csc = self._counts(bus)
            pac, _ = self._counts(bus.parent)
            cells = bus.cells('ranges')
            step = cac + pac + csc
            for i in range(0, len(cells) - step + 1, step):
                child = self._num(cells[i:i + cac])
                parent = self._num(cells[i + cac:i + cac + pac])
                size = self._num(cells[i + cac + pac:i + step])
                if child <= addr < child + size:
                    addr = parent + (addr - child)
                    break
            else:
                return None
            bus = bus.parent
        return addr

    def interrupt_parent(self, node):
        n = node
        while n is not None:
            p = n.cells('interrupt-parent')
            if p:
                return self.phandles.get(p[0])
            n = n.parent
        return None
