# gridwick.pl: IRC Gridwick's IRC side as an irssi script.
#
# The game (gridwick) never opens a network connection. This script takes the place of
# gridwick-irc inside irssi: it serves the game's command topic over the local link
# (docs/link-protocol.md), sends the game's messages as CTCP pairs through the irssi
# connection the user already has, and delivers the peer's pairs into the game's four
# receive buffers. Everything runs on irssi's own loop (input_add, timeout_add); nothing
# blocks it.
#
# On the link, every message is one frame (all integers big-endian):
#
#   u32 length (5..65536)  u8 op  u32 seq  then per field: u32 n, n bytes of UTF-8
#   CONNECT 0x01 (version, topic)  POKE 0x02 (item, text)  REQUEST 0x03 (item)
#   ACK 0x81 ()  NACK 0x82 (reason)  TAKEN 0x83 ()  DATA 0x84 (text)
#
# The game pokes one command line per POKE into item "" of topic "command":
#
#   "/ctcp " NICK " GRK " KEY      a key line: held until its data line
#   "/ctcp " NICK " GRD " DATA     completes the most recent held key to NICK; both then
#                                  go out as "PRIVMSG NICK :\x01GRK KEY\x01" and
#                                  "PRIVMSG NICK :\x01GRD DATA\x01"
#   "/grwNICK"                     deliver our own nick (key NICK)
#   "/%grwdoor = " VALUE           "closed", "open" or the partner's nick
#
# and a received pair goes into buffer n as POKE NICKn, POKE KEYn, then POKE DATAn.
#
# Only irssi's Perl API and Perl's core modules are used. The pure parts (frames, command
# lines, pairing, splitting, delivery order, the partner watch, the link's sockets) load
# under plain perl without irssi, for the tests.

package Irssi::Script::gridwick;

use strict;
use warnings;

use Encode ();
use Errno qw(EAGAIN EWOULDBLOCK EINTR EINPROGRESS ENOENT ECONNREFUSED EADDRINUSE EEXIST);
use Fcntl qw(:flock :mode O_RDONLY O_DIRECTORY F_GETFL F_SETFL O_NONBLOCK);
use POSIX ();
use Socket qw(AF_UNIX SOCK_STREAM SOL_SOCKET SO_PEERCRED MSG_NOSIGNAL pack_sockaddr_un);
use Time::HiRes ();

our $VERSION = '1.0';
our %IRSSI = (
    authors     => 'IRC Gridwick',
    contact     => '',
    name        => 'gridwick',
    description => 'IRC Gridwick: noughts and crosses over IRC CTCP, for the gridwick game',
    license     => 'GPL-3.0-or-later',
    url         => '',
);

# Inside irssi its functions exist before the script is compiled; under plain perl (the
# tests) they do not, and nothing that runs at load time touches them.
our $IN_IRSSI = defined &Irssi::signal_add;

use constant {
    GAME_SERVICE  => 'Grw32',
    GAME_TOPIC    => 'BOARD',
    COMMAND_TOPIC => 'command',
    BUFFERS       => 4,
    KEY_WORD      => 'GRK',
    DATA_WORD     => 'GRD',
    CHAT_KEY      => 'MESSAGE',
    MOVE_KEY      => 'GAME',
    MAX_NICK      => 64,
};

# --------------------------------------------------------------------------------------------
# Text. Peers choose what we show; control characters would be read by the terminal or by
# irssi as colours and attributes, so they are shown as \xNN. (irssi's own "%" codes are
# escaped where the text is printed.)

sub visible {
    my ($text, $limit) = @_;
    $limit //= 160;
    $text //= '';
    my $out = '';
    my $n   = 0;
    for my $ch (split //, $text) {
        my $c = ord $ch;
        $out .= ($c < 0x20 || ($c >= 0x7F && $c <= 0x9F)) ? sprintf('\\x%02x', $c) : $ch;
        if (++$n >= $limit && $n < length $text) {
            $out .= '...';
            last;
        }
    }
    return $out;
}

sub utf8_bytes {
    my ($s) = @_;
    utf8::encode($s);
    return length $s;
}

# Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
# Noncharacters are text like any other.
my $UTF8 = qr/\A(?:[\x00-\x7F]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]
    |[\xE1-\xEC\xEE\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}
    |[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2})*\z/x;

# Bytes to text when they are valid UTF-8, else undef.
sub strict_utf8 {
    my ($raw) = @_;
    utf8::downgrade($raw, 1) or return undef;
    return undef unless $raw =~ $UTF8;
    utf8::decode($raw);
    return $raw;
}

# One part of an IRC line: UTF-8 when it is valid, Latin-1 otherwise.
sub decode_part {
    my ($raw) = @_;
    my $text = strict_utf8($raw);
    return $text if defined $text;
    return Encode::decode('ISO-8859-1', $raw);
}

sub encode_utf8 {
    my ($s) = @_;
    utf8::encode($s);
    return $s;
}

# A reason: a code every companion shares (tests/vectors) and this script's own words.
sub why { return {code => $_[0], text => $_[1]} }

# --------------------------------------------------------------------------------------------
# The link's frames.

use constant {
    OP_CONNECT => 0x01, OP_POKE => 0x02, OP_REQUEST => 0x03,
    OP_ACK     => 0x81, OP_NACK => 0x82, OP_TAKEN   => 0x83, OP_DATA => 0x84,
    MIN_BODY   => 5,    MAX_BODY => 65536,
};
my %FIELDS = (0x01 => 2, 0x02 => 2, 0x03 => 1, 0x81 => 0, 0x82 => 1, 0x83 => 0, 0x84 => 1);

sub encode_frame {
    my ($op, $seq, @fields) = @_;
    die sprintf("wrong number of fields for op 0x%02x\n", $op)
        unless defined $FIELDS{$op} && $FIELDS{$op} == @fields;
    my $body = pack('CN', $op, $seq & 0xFFFFFFFF);
    for my $f (@fields) {
        my $raw = encode_utf8($f);
        $body .= pack('N', length $raw) . $raw;
    }
    die "text too large for one frame\n" if length $body > MAX_BODY;
    return pack('N', length $body) . $body;
}

sub max_poke_text {
    my ($item) = @_;
    return MAX_BODY - 5 - 4 - utf8_bytes($item) - 4;
}

# (op, seq, [fields]) of one frame body, or dies with why it is bad.
sub decode_body {
    my ($body) = @_;
    my ($op, $seq) = unpack('CN', $body);
    my @fields;
    my $at = 5;
    for (1 .. $FIELDS{$op}) {
        die "field length missing\n" if $at + 4 > length $body;
        my $n = unpack('N', substr($body, $at, 4));
        $at += 4;
        die "field runs past the end of the frame\n" if $at + $n > length $body;
        my $text = strict_utf8(substr($body, $at, $n));
        die "text is not valid UTF-8\n" unless defined $text;
        push @fields, $text;
        $at += $n;
    }
    die "bytes left over after the last field\n" if $at != length $body;
    return [$op, $seq, \@fields];
}

package Irssi::Script::gridwick::FrameReader;

# Splits a byte stream into frames. A bad frame is known as early as its bytes allow.
sub new { return bless {buf => ''}, shift }

# (the frames now complete, the error of a bad one or undef): stop reading after an error.
sub feed {
    my ($self, $data) = @_;
    $self->{buf} .= $data;
    my @frames;
    while (length $self->{buf} >= 4) {
        my $n = unpack('N', $self->{buf});
        return (\@frames, "frame length $n out of range")
            if $n < Irssi::Script::gridwick::MIN_BODY || $n > Irssi::Script::gridwick::MAX_BODY;
        if (length $self->{buf} >= 5) {
            my $op = ord substr($self->{buf}, 4, 1);
            return (\@frames, sprintf('unknown operation 0x%02x', $op)) unless exists $FIELDS{$op};
        }
        last if length $self->{buf} < 4 + $n;
        my $body = substr($self->{buf}, 4, $n);
        substr($self->{buf}, 0, 4 + $n) = '';
        my $frame = eval { Irssi::Script::gridwick::decode_body($body) };
        unless ($frame) {
            (my $error = $@) =~ s/\n\z//;
            return (\@frames, $error);
        }
        push @frames, $frame;
    }
    return (\@frames, undef);
}

package Irssi::Script::gridwick;

# --------------------------------------------------------------------------------------------
# Names and the folder the link's sockets live in.

sub valid_service {
    my ($name) = @_;
    return 0 if length $name < 1 || length $name > 64 || $name eq '.' || $name eq '..';
    return $name =~ m{\A[\x20-\x2E\x30-\x7E]+\z} ? 1 : 0;
}

sub fold {
    my ($name) = @_;
    (my $folded = $name) =~ tr/A-Z/a-z/;
    return $folded;
}

sub link_folder {
    my $runtime = $ENV{XDG_RUNTIME_DIR} // '';
    return "$runtime/gridwick-link" if length $runtime;
    return "/tmp/gridwick-link-$>";
}

sub socket_path {
    my ($folder, $service) = @_;
    return undef unless valid_service($service);
    my $path = "$folder/" . fold($service);
    return length($path) <= 107 ? $path : undef;
}

# undef when the folder is ours alone, else why not. A symbolic link is not followed.
sub verify_folder {
    my ($folder) = @_;
    my @st = lstat $folder;
    return "link folder $folder: $!" unless @st;
    return "link folder $folder is not a directory" unless S_ISDIR($st[2]);
    return "link folder $folder belongs to another user" if $st[4] != $>;
    return sprintf('link folder %s is open to other users (mode %o)', $folder, $st[2] & 0777)
        if $st[2] & 077;
    return undef;
}

sub peer_uid {
    my ($sock) = @_;
    my $cred = getsockopt($sock, SOL_SOCKET, SO_PEERCRED);
    return -1 unless defined $cred;
    my (undef, $uid) = unpack('iII', $cred);
    return $uid;
}

sub set_nonblocking {
    my ($fh) = @_;
    my $flags = fcntl($fh, F_GETFL, 0);
    fcntl($fh, F_SETFL, $flags | O_NONBLOCK) if defined $flags;
}

# --------------------------------------------------------------------------------------------
# The game's command lines, split on single blanks exactly as the game joins them.

sub is_valid_nick {
    my ($nick) = @_;
    return 0 unless defined $nick && length $nick >= 1 && length $nick <= MAX_NICK;
    return $nick =~ /\A[A-Za-z\[\]\\`_^{|}][A-Za-z0-9\[\]\\`_^{|}\-]*\z/ ? 1 : 0;
}

# The pair a refused "/ctcp NICK WORD ..." line belongs to, split on blanks as sent.
sub _addressed {
    my ($code, $text, $line) = @_;
    my @words = split / /, substr($line, length '/ctcp '), -1;
    my ($target, $word) = ('', '');
    ($target, $word) = @words[0, 1] if @words >= 2 && is_valid_nick($words[0]);
    return {kind => 'refused', why => why($code, $text), target => $target, word => $word};
}

# {kind => 'ctcp', nick, word, rest (undef: no blank after the word)} | {kind => 'nick'}
# | {kind => 'door', value} | {kind => 'refused', why, target, word} | {kind => 'unknown'}
sub parse_command {
    my ($line) = @_;
    my $ctcp = substr($line, 0, 6) eq '/ctcp ';
    for my $bad (["\r", 'cr', 'CR'], ["\n", 'lf', 'LF'], ["\0", 'nul', 'NUL']) {
        next if index($line, $bad->[0]) < 0;
        my $text = "$bad->[2] in the command line";
        return _addressed($bad->[1], $text, $line) if $ctcp;
        return {kind => 'refused', why => why($bad->[1], $text), target => '', word => ''};
    }
    if ($ctcp) {
        my $args = substr($line, 6);
        my ($nick, $tail) = split / /, $args, 2;
        $nick //= '';
        return _addressed('no-nick', 'no nick to send the CTCP to', $line) if $nick eq '';
        return _addressed('bad-nick', 'not a valid nick: "' . visible($nick) . '"', $line)
            unless is_valid_nick($nick);
        return _addressed('no-word', "no CTCP word for $nick", $line) unless defined $tail;
        my ($word, $rest) = split / /, $tail, 2;
        $word //= '';
        return _addressed('empty-word', "empty CTCP word for $nick", $line) if $word eq '';
        return _addressed('soh-word', "\\x01 in the CTCP word for $nick", $line)
            if index($word, "\x01") >= 0;
        return _addressed('soh-text', "\\x01 in the " . visible($word) . " text for $nick", $line)
            if defined $rest && index($rest, "\x01") >= 0;
        return {kind => 'ctcp', nick => $nick, word => $word, rest => $rest};
    }
    return {kind => 'nick'} if $line eq '/grwNICK';
    if (substr($line, 0, 11) eq '/%grwdoor =') {
        my $value = substr($line, 11);
        return {kind => 'door', value => ''} if $value eq '';
        return {kind => 'door', value => substr($value, 1)} if substr($value, 0, 1) eq ' ';
    }
    return {kind => 'unknown'};
}

# --------------------------------------------------------------------------------------------
# Outbound pairs. A key line is held until its data line; then both go out together. Held
# keys form a stack: a data line completes the most recent held key to the same nick, because
# the game's senders nest (a chat Enter during New Game's pause sends GRK GAME, GRK MESSAGE,
# GRD text, GRD START) and nested pairs complete inner first.
#
# The relayed line the peer receives must fit in 512 bytes:
#   ":" NICK "!" ["~"] USER "@" HOST " PRIVMSG " TARGET " :" "\x01GRD " DATA "\x01" CR LF

sub relay_limits {
    my (%given) = @_;
    return {nick => $given{nick} // 30, user => $given{user} // 10, host => $given{host} // 63};
}

sub max_ctcp_text_bytes {
    my ($limits, $target, $word) = @_;
    my $prefix = 1 + $limits->{nick} + 1 + 1 + $limits->{user} + 1 + $limits->{host};
    my $line = $prefix + length(' PRIVMSG ') + utf8_bytes($target) + length(' :') + 1
        + utf8_bytes($word) + 1 + 1 + 2;
    return 512 - $line;
}

# Pieces of at most $budget UTF-8 bytes, cut at grapheme cluster boundaries where a whole
# cluster fits, else between code points (never inside a UTF-8 sequence). Perl's \X is the
# extended grapheme cluster.
sub split_text {
    my ($text, $budget) = @_;
    return ($text) if utf8_bytes($text) <= $budget;
    my @size = map { utf8_bytes($_) } split //, $text;
    my @prefix = (0);
    push @prefix, $prefix[-1] + $_ for @size;
    my @ends;
    while ($text =~ /\X/gs) { push @ends, pos $text }
    my @pieces;
    my ($start, $g) = (0, 0);
    my $len = length $text;
    while ($start < $len) {
        $g++ while $g < @ends && $ends[$g] <= $start;
        my $end = $start;
        for my $k ($g .. $#ends) {
            last if $prefix[$ends[$k]] - $prefix[$start] > $budget;
            $end = $ends[$k];
        }
        if ($end == $start) {
            # A cluster longer than a piece: cut it between code points.
            $end++ while $end < $len && $prefix[$end + 1] - $prefix[$start] <= $budget;
            $end = $start + 1 if $end == $start; # a budget below one code point
        }
        push @pieces, substr($text, $start, $end - $start);
        $start = $end;
    }
    return @pieces;
}

sub ctcp_text {
    my ($word, $rest) = @_;
    return "\x01$word" . (defined $rest ? " $rest" : '') . "\x01";
}

package Irssi::Script::gridwick::OutPairer;

use constant MAX_HELD => 8;

sub new {
    my ($class, %opt) = @_;
    return bless {
        limits   => $opt{limits} // Irssi::Script::gridwick::relay_limits(),
        max_held => $opt{max_held} // MAX_HELD,
        held     => [],    # [target, key, refused], oldest first
    }, $class;
}

sub _hold {
    my ($self, $target, $key, $refused) = @_;
    my @dropped;
    if (@{$self->{held}} >= $self->{max_held}) {
        my $old = shift @{$self->{held}};
        push @dropped, Irssi::Script::gridwick::why('held-overflow',
            "key $old->[1] to $old->[0] never got its data line: dropped")
            unless $old->[2];
    }
    push @{$self->{held}}, [$target, $key, $refused];
    return @dropped;
}

sub _take {
    my ($self, $target) = @_;
    for (my $i = $#{$self->{held}}; $i >= 0; $i--) {
        return splice(@{$self->{held}}, $i, 1) if $self->{held}[$i][0] eq $target;
    }
    return undef;
}

# (unit or undef, reasons) for one executed "/ctcp" line. A unit is
# {target, key, groups => [[line, ...], ...]}: each group a GRK line and its GRD line, or one
# line of another CTCP; lines are PRIVMSG lines without CR LF.
sub add {
    my ($self, $nick, $word, $rest) = @_;
    my $limits = $self->{limits};
    if ($word eq Irssi::Script::gridwick::KEY_WORD) {
        my $key = $rest // '';
        if (Irssi::Script::gridwick::utf8_bytes($key)
            > Irssi::Script::gridwick::max_ctcp_text_bytes($limits, $nick, $word)) {
            return (undef, [$self->_hold($nick, $key, 1),
                Irssi::Script::gridwick::why('key-too-long', "key line to $nick too long: not sent")]);
        }
        return (undef, [$self->_hold($nick, $key, 0)]);
    }
    if ($word eq Irssi::Script::gridwick::DATA_WORD) {
        my $held = $self->_take($nick);
        return (undef, [Irssi::Script::gridwick::why('lone-data',
            "data line to $nick without its key line: not sent")]) unless $held;
        return (undef, [Irssi::Script::gridwick::why('refused-key-data',
            "data line to $nick of a refused key line: not sent")]) if $held->[2];
        return $self->_pair($nick, $held->[1], $rest);
    }
    my $budget = Irssi::Script::gridwick::max_ctcp_text_bytes($limits, $nick, $word);
    if ($budget < 0 || (defined $rest && Irssi::Script::gridwick::utf8_bytes($rest) > $budget)) {
        return (undef, [Irssi::Script::gridwick::why('data-too-long',
            "CTCP $word to $nick too long: not sent")]);
    }
    return ({target => $nick, key => '', groups => [["PRIVMSG $nick :"
        . Irssi::Script::gridwick::ctcp_text($word, $rest)]]}, []);
}

sub _pair {
    my ($self, $target, $key, $rest) = @_;
    my $budget = Irssi::Script::gridwick::max_ctcp_text_bytes($self->{limits}, $target,
        Irssi::Script::gridwick::DATA_WORD);
    my @pieces;
    if (!defined $rest) {
        @pieces = (undef);
    } elsif ($key eq Irssi::Script::gridwick::CHAT_KEY && $budget >= 4) {
        @pieces = Irssi::Script::gridwick::split_text($rest, $budget);
    } elsif (Irssi::Script::gridwick::utf8_bytes($rest) <= $budget) {
        @pieces = ($rest);
    } else {
        return (undef, [Irssi::Script::gridwick::why('data-too-long', sprintf(
            'data of %s to %s is %d bytes, at most %d fit in one line: pair not sent',
            Irssi::Script::gridwick::visible($key), $target,
            Irssi::Script::gridwick::utf8_bytes($rest), $budget < 0 ? 0 : $budget))]);
    }
    my $key_line = "PRIVMSG $target :" . Irssi::Script::gridwick::ctcp_text('GRK', $key);
    my @groups = map { [$key_line, "PRIVMSG $target :" . Irssi::Script::gridwick::ctcp_text('GRD', $_)] }
        @pieces;
    return ({target => $target, key => $key, groups => \@groups}, []);
}

# A refused "/ctcp" line takes its whole pair with it.
sub refuse {
    my ($self, $target, $word) = @_;
    return $self->_hold($target, '', 1) if $word eq Irssi::Script::gridwick::KEY_WORD;
    if ($word eq Irssi::Script::gridwick::DATA_WORD) {
        my $held = $self->_take($target);
        return Irssi::Script::gridwick::why('key-dropped',
            "key $held->[1] to $target dropped: its data line was refused")
            if $held && !$held->[2];
    }
    return ();
}

sub discard_held {
    my ($self, $why) = @_;
    my @reasons = map { Irssi::Script::gridwick::why('door-closed', "key $_->[1] to $_->[0] dropped: $why") }
        grep { !$_->[2] } @{$self->{held}};
    $self->{held} = [];
    return @reasons;
}

package Irssi::Script::gridwick::OutQueue;

# Units waiting to go out: while IRC is down, and while the pacing holds them back.
#
# irssi paces what it sends by itself: cmds_max_at_once lines at once, then one every
# cmd_queue_speed, first come first served. The script hands irssi a pair only when irssi
# would send it at once (the same allowance, counted here for our own lines), so that pairs
# wait here, where they can be ordered, rather than in irssi's queue:
#
# - a queued GAME pair goes ahead of queued MESSAGE pairs, and of nothing else: never ahead
#   of another key, never between the two lines of a pair, never ahead of another GAME pair;
#   chat keeps its order among itself;
# - chat never takes the last two lines of the allowance, so that a move that comes next
#   leaves at once.
#
# Past the bound the oldest unit is dropped whole.

use constant MAX_UNITS => 256;

sub new {
    my ($class, %opt) = @_;
    return bless {
        max_units => $opt{max_units} // MAX_UNITS,
        clock     => $opt{clock} // \&Time::HiRes::time,
        units     => [],
        burst     => 5,
        interval  => 2.2,    # seconds; 0 paces nothing
        tokens    => 5,
        stamp     => undef,
    }, $class;
}

# irssi's allowance for this server: lines at once and seconds per line after them.
sub set_pacing {
    my ($self, $burst, $interval) = @_;
    $burst = 1 if !$burst || $burst < 1;
    $self->_refill;
    if ($burst != $self->{burst}) {
        my $full = $self->{tokens} >= $self->{burst};
        $self->{burst} = $burst;
        $self->{tokens} = $burst if $full || $self->{tokens} > $burst;
    }
    $self->{interval} = $interval > 0 ? $interval : 0;
}

sub _refill {
    my ($self) = @_;
    my $now = $self->{clock}->();
    if (defined $self->{stamp} && $self->{interval} > 0) {
        my $gained = ($now - $self->{stamp}) / $self->{interval};
        $gained = 0 if $gained < 0;
        $self->{tokens} += $gained;
        $self->{tokens} = $self->{burst} if $self->{tokens} > $self->{burst};
    }
    $self->{stamp} = $now;
}

sub enqueue {
    my ($self, $unit) = @_;
    my $reason;
    if (@{$self->{units}} >= $self->{max_units}) {
        my $old = shift @{$self->{units}};
        $reason = Irssi::Script::gridwick::why('queue-full', sprintf(
            'outbound queue full (%d messages): dropped the oldest, %s to %s',
            $self->{max_units}, $old->{key} || 'a CTCP', $old->{target}));
    }
    push @{$self->{units}}, {%$unit, next => 0};
    return $reason;
}

# A line of ours that went past the queue (an ISON) takes its place in irssi's allowance too.
sub spend {
    my ($self, $lines) = @_;
    $self->_refill;
    $self->{tokens} -= $lines if $self->{interval} > 0;
}

sub pairs_waiting {
    my ($self) = @_;
    my $n = 0;
    $n += @{$_->{groups}} - $_->{next} for @{$self->{units}};
    return $n;
}

# The unit whose next group goes first: the first GAME unit when only chat is queued ahead
# of it, else the oldest.
sub _next_index {
    my ($self) = @_;
    my $units = $self->{units};
    for my $i (0 .. $#$units) {
        my $key = $units->[$i]{key};
        return $i if $key eq Irssi::Script::gridwick::MOVE_KEY;
        last if $key ne Irssi::Script::gridwick::CHAT_KEY;
    }
    return 0;
}

# The groups that may go now, in order; each group's lines go together.
sub take_due {
    my ($self) = @_;
    my @out;
    $self->_refill;
    my $paced = $self->{interval} > 0;
    my $reserve = $self->{burst} >= 4 ? 2 : $self->{burst} > 2 ? $self->{burst} - 2 : 0;
    while (@{$self->{units}}) {
        my $i = $self->_next_index;
        my $unit = $self->{units}[$i];
        my $group = $unit->{groups}[$unit->{next}];
        my $need = @$group + ($unit->{key} eq Irssi::Script::gridwick::CHAT_KEY ? $reserve : 0);
        $need = $self->{burst} if $need > $self->{burst};
        last if $paced && $self->{tokens} + 1e-9 < $need;
        $self->{tokens} -= @$group if $paced;
        push @out, $group;
        splice(@{$self->{units}}, $i, 1) if ++$unit->{next} >= @{$unit->{groups}};
    }
    return @out;
}

# Seconds until take_due() may give something, undef when nothing waits.
sub wait_time {
    my ($self) = @_;
    return undef unless @{$self->{units}};
    return 0 unless $self->{interval} > 0;
    $self->_refill;
    my $unit = $self->{units}[$self->_next_index];
    my $reserve = $self->{burst} >= 4 ? 2 : $self->{burst} > 2 ? $self->{burst} - 2 : 0;
    my $need = @{$unit->{groups}[$unit->{next}]}
        + ($unit->{key} eq Irssi::Script::gridwick::CHAT_KEY ? $reserve : 0);
    $need = $self->{burst} if $need > $self->{burst};
    my $missing = $need - $self->{tokens};
    return $missing <= 0 ? 0 : $missing * $self->{interval};
}

package Irssi::Script::gridwick;

# --------------------------------------------------------------------------------------------
# Inbound: a received IRC line, split on bytes, each part decoded on its own.

# (source or undef, command, [params]) of one raw line (bytes).
sub parse_irc_line {
    my ($raw) = @_;
    utf8::encode($raw) if utf8::is_utf8($raw);
    $raw =~ s/[\r\n]+\z//;
    if (substr($raw, 0, 1) eq '@') {
        $raw =~ s/\A\S*//;
        $raw =~ s/\A +//;
    }
    my $source;
    if (substr($raw, 0, 1) eq ':') {
        $raw =~ s/\A:(\S*) *//;
        $source = decode_part($1);
    }
    my ($command, $rest) = split / /, $raw, 2;
    $command //= '';
    $rest //= '';
    my @params;
    while (length $rest) {
        $rest =~ s/\A +//;
        last unless length $rest;
        if (substr($rest, 0, 1) eq ':') {
            push @params, decode_part(substr($rest, 1));
            last;
        }
        my ($word, $tail) = split / /, $rest, 2;
        push @params, decode_part($word);
        $rest = $tail // '';
    }
    return ($source, uc decode_part($command), \@params);
}

# (word, rest or undef) of a CTCP request text, or () when it is none.
sub parse_ctcp {
    my ($text) = @_;
    return () unless substr($text, 0, 1) eq "\x01";
    my $body = substr($text, 1);
    my $close = index($body, "\x01");
    $body = substr($body, 0, $close) if $close >= 0;
    my ($word, $rest) = split / /, $body, 2;
    return () unless defined $word && length $word;
    return ($word, $rest);
}

# (nick, undef) for a source we deliver from, else (undef, why).
sub source_nick {
    my ($source, $nicklen) = @_;
    return (undef, 'no source prefix') unless defined $source;
    my $nick = (split /[!@]/, $source, 2)[0] // '';
    return (undef, 'from a server (' . visible($source) . ')')
        if index($source, '!') < 0 && index($source, '@') < 0 && index($source, '.') >= 0;
    return (undef, 'empty nick in the source ' . visible($source)) if $nick eq '';
    return (undef, 'not a valid nick in the source ' . visible($source)) unless is_valid_nick($nick);
    return (undef, sprintf('nick %s longer than the server\'s NICKLEN %d', $nick, $nicklen))
        if $nicklen && length $nick > $nicklen;
    return ($nick, undef);
}

sub irc_lower {
    my ($text, $casemapping) = @_;
    $casemapping //= 'rfc1459';
    $text =~ tr/A-Z/a-z/;
    if ($casemapping eq 'rfc1459') {
        $text =~ tr/[]\\~/{}|^/;
    } elsif ($casemapping eq 'strict-rfc1459') {
        $text =~ tr/[]\\/{}|/;
    }
    return $text;
}

package Irssi::Script::gridwick::InPairer;

# GRK then GRD by the whole source nick!user@host: one unpaired key per source, at most
# max_sources tracked, and a key is forgotten only after it has waited hold seconds.

use constant {MAX_SOURCES => 256, HOLD_SECONDS => 60};

sub new {
    my ($class, %opt) = @_;
    return bless {
        max_sources => $opt{max_sources} // MAX_SOURCES,
        hold        => $opt{hold} // HOLD_SECONDS,
        clock       => $opt{clock} // \&Time::HiRes::time,
        keys        => {},    # source -> [key, since]
        order       => [],    # sources, oldest first
    }, $class;
}

sub held { return scalar @{$_[0]{order}} }

sub expire {
    my ($self) = @_;
    my $now = $self->{clock}->();
    my @reasons;
    while (@{$self->{order}}) {
        my $source = $self->{order}[0];
        my ($key, $since) = @{$self->{keys}{$source}};
        # A clock that went back counts as no time passed.
        last if $now - $since < $self->{hold};
        shift @{$self->{order}};
        delete $self->{keys}{$source};
        push @reasons, Irssi::Script::gridwick::why('expired-key', sprintf(
            'key %s from %s waited %d s for its data: forgotten',
            Irssi::Script::gridwick::visible($key), Irssi::Script::gridwick::visible($source),
            $self->{hold}));
    }
    return @reasons;
}

sub _forget {
    my ($self, $source) = @_;
    @{$self->{order}} = grep { $_ ne $source } @{$self->{order}};
    return delete $self->{keys}{$source};
}

# ([key, data] or undef, [reasons])
sub receive {
    my ($self, $source, $word, $rest) = @_;
    my @reasons = $self->expire;
    my $shown = Irssi::Script::gridwick::visible($source);
    if ($word eq Irssi::Script::gridwick::KEY_WORD) {
        my $key = $rest // '';
        if (my $old = $self->_forget($source)) {
            push @reasons, Irssi::Script::gridwick::why('replaced-key', sprintf(
                'key %s from %s replaced by a newer one before its data',
                Irssi::Script::gridwick::visible($old->[0]), $shown));
        } elsif (@{$self->{order}} >= $self->{max_sources}) {
            push @reasons, Irssi::Script::gridwick::why('too-many-sources', sprintf(
                'too many peers with half a message (%d): key %s from %s dropped',
                $self->{max_sources}, Irssi::Script::gridwick::visible($key), $shown));
            return (undef, \@reasons);
        }
        $self->{keys}{$source} = [$key, $self->{clock}->()];
        push @{$self->{order}}, $source;
        return (undef, \@reasons);
    }
    if ($word eq Irssi::Script::gridwick::DATA_WORD) {
        my $held = $self->_forget($source);
        unless ($held) {
            push @reasons, Irssi::Script::gridwick::why('lone-data', "data from $shown without a key: dropped");
            return (undef, \@reasons);
        }
        return ([$held->[0], $rest // ''], \@reasons);
    }
    return (undef, \@reasons);
}

package Irssi::Script::gridwick::Scheduler;

# Messages into the four buffers in arrival order: the lowest free buffer, the next only after
# the previous DATAn was TAKEN; a buffer is busy until its DATAn is acknowledged.
#
# Actions: ['deliver', n, [nick, key, data]] and ['drop', [nick, key, data], reason].

use constant {MAX_QUEUED => 256, FREE => 0, POKING => 1, TAKEN => 2};

sub new {
    my ($class, %opt) = @_;
    return bless {
        max_queued  => $opt{max_queued} // MAX_QUEUED,
        queue       => [],    # [message, own]
        slots       => [(FREE) x Irssi::Script::gridwick::BUFFERS],
        in_slot     => [(undef) x Irssi::Script::gridwick::BUFFERS],
        door_closed => 0,
    }, $class;
}

sub _drop {
    my ($message, $code, $what) = @_;
    return ['drop', $message, Irssi::Script::gridwick::why($code, sprintf($what,
        Irssi::Script::gridwick::visible($message->[1]), Irssi::Script::gridwick::visible($message->[0])))];
}

# A peer's message (subject to the door). A key NICK is never a peer's to send: the game
# takes our own nick from it, so only our own answer carries it.
sub peer_message {
    my ($self, $message) = @_;
    return _drop($message, 'peer-nick', 'message %s from %s refused: only our own IRC side tells the game its nick')
        if $message->[1] eq 'NICK';
    return _drop($message, 'door-closed', 'door closed: message %s from %s not delivered')
        if $self->{door_closed};
    return _drop($message, 'queue-full', "delivery queue full ($self->{max_queued}): message %s from %s dropped")
        if @{$self->{queue}} >= $self->{max_queued};
    push @{$self->{queue}}, [$message, 0];
    return $self->_pump;
}

# Our own NICK answer: delivered whatever the door; past the bound it makes room.
sub own_message {
    my ($self, $message) = @_;
    my @actions;
    if (@{$self->{queue}} >= $self->{max_queued}) {
        my ($i) = grep { !$self->{queue}[$_][1] } 0 .. $#{$self->{queue}};
        $i //= 0;
        my ($victim) = splice(@{$self->{queue}}, $i, 1);
        push @actions, _drop($victim->[0], 'queue-full', "delivery queue full ($self->{max_queued}): message %s from %s dropped");
    }
    push @{$self->{queue}}, [$message, 1];
    return (@actions, $self->_pump);
}

sub taken {
    my ($self, $n) = @_;
    $self->{slots}[$n - 1] = TAKEN if $self->{slots}[$n - 1] == POKING;
    return $self->_pump;
}

sub acked {
    my ($self, $n) = @_;
    $self->{slots}[$n - 1] = FREE;
    $self->{in_slot}[$n - 1] = undef;
    return $self->_pump;
}

sub failed {
    my ($self, $n) = @_;
    my @actions;
    # After TAKEN the game has the message: only its handler failed, nothing to drop.
    if ($self->{slots}[$n - 1] == POKING && $self->{in_slot}[$n - 1]) {
        push @actions, _drop($self->{in_slot}[$n - 1], 'not-taken', 'the game did not take message %s from %s');
    }
    $self->{slots}[$n - 1] = FREE;
    $self->{in_slot}[$n - 1] = undef;
    return (@actions, $self->_pump);
}

sub set_door {
    my ($self, $value) = @_;
    $self->{door_closed} = $value eq 'closed' ? 1 : 0;
    my @actions;
    if ($self->{door_closed}) {
        my @keep;
        for my $w (@{$self->{queue}}) {
            if ($w->[1]) { push @keep, $w; next }
            push @actions, _drop($w->[0], 'door-closed', 'door closed: message %s from %s not delivered');
        }
        $self->{queue} = \@keep;
    }
    return (@actions, $self->_pump);
}

sub busy { return scalar grep { $_ != FREE } @{$_[0]{slots}} }

sub _pump {
    my ($self) = @_;
    my $slots = $self->{slots};
    return () if !@{$self->{queue}} || grep { $_ == POKING } @$slots;
    my ($i) = grep { $slots->[$_] == FREE } 0 .. $#$slots;
    return () unless defined $i;
    my $message = (shift @{$self->{queue}})->[0];
    $slots->[$i] = POKING;
    $self->{in_slot}[$i] = $message;
    return (['deliver', $i + 1, $message]);
}

package Irssi::Script::gridwick::Watch;

# The partner at the door, watched on IRC. The game has no time-out: a partner whose program
# or connection dies would leave it in its session for ever. So while the door holds a nick
# we ask the server (ISON) whether it is on IRC; once seen there and then gone, on the same
# connection, the game gets the ENDS the partner's own End Session would have sent. A
# partner not yet seen since the door named it, or since we reconnected, has not left.
#
# Actions: ['ison', nick] (ask now) and ['left', nick].

use constant ASK_EVERY => 30;    # seconds

sub new {
    my ($class, %opt) = @_;
    return bless {nick => '', seen => 0, asked => undef,
        clock => $opt{clock} // \&Time::HiRes::time, every => $opt{every} // ASK_EVERY}, $class;
}

sub _ask {
    my ($self) = @_;
    $self->{asked} = $self->{clock}->();
    return (['ison', $self->{nick}]);
}

sub set_door {
    my ($self, $value, $connected) = @_;
    my $nick = ($value eq 'open' || $value eq 'closed' || !Irssi::Script::gridwick::is_valid_nick($value))
        ? '' : $value;
    return () if $nick eq $self->{nick};
    @$self{qw(nick seen asked)} = ($nick, 0, undef);
    return ($nick ne '' && $connected) ? $self->_ask : ();
}

sub connected {
    my ($self) = @_;
    $self->{seen} = 0;
    return $self->{nick} ne '' ? $self->_ask : ();
}

sub tick {
    my ($self) = @_;
    return () if $self->{nick} eq '';
    return () if defined $self->{asked} && $self->{clock}->() - $self->{asked} < $self->{every};
    return $self->_ask;
}

# The server's answer: the nicks among those asked that are on IRC.
sub answer {
    my ($self, $asked, $online, $casemapping) = @_;
    my $nick = $self->{nick};
    return () if $nick eq ''
        || Irssi::Script::gridwick::irc_lower($asked, $casemapping) ne Irssi::Script::gridwick::irc_lower($nick, $casemapping);
    my $on = grep { Irssi::Script::gridwick::irc_lower($_, $casemapping) eq Irssi::Script::gridwick::irc_lower($nick, $casemapping) } @$online;
    if ($on) {
        $self->{seen} = 1;
        return ();
    }
    return () unless $self->{seen};
    $self->{seen} = 0;    # once per departure
    return (['left', $nick]);
}

package Irssi::Script::gridwick;

# --------------------------------------------------------------------------------------------
# The link over non-blocking Unix sockets, driven by a loop object with watch(fd, handler,
# write) and unwatch(fd); the handler's ready() is called when its fd may be read or written.
# irssi's input_add is one such loop; the tests bring a select() one.

package Irssi::Script::gridwick::Conversation;

use Errno qw(EAGAIN EWOULDBLOCK EINTR);
use Socket qw(MSG_NOSIGNAL);

use constant MAX_PENDING_OUT => 1 << 20;

sub new {
    my ($class, $server, $sock) = @_;
    return bless {server => $server, sock => $sock, fd => fileno($sock),
        reader => Irssi::Script::gridwick::FrameReader->new, out => '', connected => 0}, $class;
}

sub ready {
    my ($self) = @_;
    $self->flush;
    while ($self->{sock}) {
        my $data;
        my $n = sysread($self->{sock}, $data, 65536);
        if (!defined $n) {
            last if $! == EAGAIN || $! == EWOULDBLOCK || $! == EINTR;
            return $self->end;
        }
        return $self->end if $n == 0;
        my ($frames, $error) = $self->{reader}->feed($data);
        for my $f (@$frames) {
            unless ($self->handle(@$f)) {
                $self->flush;
                return $self->end;
            }
        }
        if ($error) {
            $self->flush;
            return $self->end;
        }
    }
    $self->flush;
}

sub handle {
    my ($self, $op, $seq, $fields) = @_;
    my $server = $self->{server};
    unless ($self->{connected}) {
        return 0 unless $op == Irssi::Script::gridwick::OP_CONNECT;
        if ($fields->[0] ne '1') {
            $self->reply(Irssi::Script::gridwick::OP_NACK, $seq, 'unsupported version');
            return 0;
        }
        if (Irssi::Script::gridwick::fold($fields->[1]) ne Irssi::Script::gridwick::fold($server->{topic})) {
            $self->reply(Irssi::Script::gridwick::OP_NACK, $seq, 'no such topic');
            return 0;
        }
        $self->{connected} = 1;
        $self->reply(Irssi::Script::gridwick::OP_ACK, $seq);
        return 1;
    }
    if ($op == Irssi::Script::gridwick::OP_POKE) {
        if ($fields->[0] ne '') {
            $self->reply(Irssi::Script::gridwick::OP_NACK, $seq, 'no such item');
            return 1;
        }
        $server->{text} = $fields->[1];
        # Received is acknowledged before anything is done: the game waits for this ACK
        # and serves nothing meanwhile.
        $self->reply(Irssi::Script::gridwick::OP_TAKEN, $seq);
        $self->reply(Irssi::Script::gridwick::OP_ACK, $seq);
        $self->flush;
        $server->{on_line}->($fields->[1]);
        return $self->{sock} ? 1 : 0;
    }
    if ($op == Irssi::Script::gridwick::OP_REQUEST) {
        if ($fields->[0] ne '') {
            $self->reply(Irssi::Script::gridwick::OP_NACK, $seq, 'no such item');
        } else {
            $self->reply(Irssi::Script::gridwick::OP_DATA, $seq, $server->{text});
        }
        return 1;
    }
    return 0;
}

sub reply {
    my ($self, $op, $seq, @fields) = @_;
    $self->{out} .= Irssi::Script::gridwick::encode_frame($op, $seq, @fields);
}

sub flush {
    my ($self) = @_;
    return unless $self->{sock};
    while (length $self->{out}) {
        my $n = send($self->{sock}, $self->{out}, MSG_NOSIGNAL);
        if (!defined $n) {
            last if $! == EAGAIN || $! == EWOULDBLOCK || $! == EINTR;
            $self->{out} = '';
            return $self->end;
        }
        substr($self->{out}, 0, $n) = '';
    }
    return $self->end if length $self->{out} > MAX_PENDING_OUT;
    $self->{server}{loop}->watch($self->{fd}, $self, length $self->{out} ? 1 : 0);
}

sub end {
    my ($self) = @_;
    return unless $self->{sock};
    $self->{server}{loop}->unwatch($self->{fd});
    close $self->{sock};
    $self->{sock} = undef;
    delete $self->{server}{conversations}{$self->{fd}};
    return;
}

package Irssi::Script::gridwick::CommandServer;

use Errno qw(EAGAIN EWOULDBLOCK EINTR EEXIST EADDRINUSE);
use Fcntl qw(:flock O_RDONLY O_DIRECTORY);
use Socket qw(AF_UNIX SOCK_STREAM pack_sockaddr_un);

use constant MAX_CONVERSATIONS => 256;

# Serves one service's command topic, item "", with the link's trust checks.
sub new {
    my ($class, %opt) = @_;
    return bless {loop => $opt{loop}, folder => $opt{folder}, service => $opt{service},
        on_line => $opt{on_line}, topic => $opt{topic} // Irssi::Script::gridwick::COMMAND_TOPIC,
        text => '', sock => undef, path => undef, inode => undef, conversations => {}}, $class;
}

# undef when serving, else the reason for the user.
sub start {
    my ($self) = @_;
    my $folder = $self->{folder};
    my $path = Irssi::Script::gridwick::socket_path($folder, $self->{service});
    return 'not a valid link service name: "' . Irssi::Script::gridwick::visible($self->{service}) . '"'
        unless defined $path;
    if (!mkdir($folder, 0700) && $! != EEXIST) {
        return "cannot create the link folder $folder: $!";
    }
    my $why = Irssi::Script::gridwick::verify_folder($folder);
    return $why if $why;
    sysopen(my $lock, $folder, O_RDONLY | O_DIRECTORY) or return "cannot open the link folder $folder: $!";
    # Held by a server only while it binds; never wait long on irssi's loop.
    my $locked = 0;
    for (1 .. 50) {
        if (flock($lock, LOCK_EX | LOCK_NB)) { $locked = 1; last }
        Time::HiRes::sleep(0.01);
    }
    unless ($locked) {
        close $lock;
        return "the link folder $folder stays locked by another server";
    }
    my $result = $self->_bind($path);
    close $lock;
    return $result;
}

sub _bind {
    my ($self, $path) = @_;
    socket(my $sock, AF_UNIX, SOCK_STREAM, 0) or return "cannot serve $self->{service}: $!";
    unless (bind($sock, pack_sockaddr_un($path))) {
        if ($! != EADDRINUSE) {
            my $error = "$!";
            close $sock;
            return "cannot serve $self->{service}: $error";
        }
        if (Irssi::Script::gridwick::probe_live($path)) {
            close $sock;
            return "service $self->{service} is already served (another gridwick-irc or gridwick script in this login)";
        }
        unlink $path;    # nobody answers: a stale file
        unless (bind($sock, pack_sockaddr_un($path))) {
            my $error = "$!";
            close $sock;
            return "cannot serve $self->{service}: $error";
        }
    }
    unless (listen($sock, 64)) {
        my $error = "$!";
        close $sock;
        return "cannot serve $self->{service}: $error";
    }
    Irssi::Script::gridwick::set_nonblocking($sock);
    $self->{inode} = (lstat $path)[1];
    @$self{qw(sock path)} = ($sock, $path);
    $self->{loop}->watch(fileno($sock), $self, 0);
    return undef;
}

sub ready {
    my ($self) = @_;
    while ($self->{sock}) {
        my $conn;
        accept($conn, $self->{sock}) or return;
        if (Irssi::Script::gridwick::peer_uid($conn) != $>
            || keys %{$self->{conversations}} >= MAX_CONVERSATIONS) {
            close $conn;    # before reading anything
            next;
        }
        Irssi::Script::gridwick::set_nonblocking($conn);
        my $c = Irssi::Script::gridwick::Conversation->new($self, $conn);
        $self->{conversations}{$c->{fd}} = $c;
        $self->{loop}->watch($c->{fd}, $c, 0);
    }
}

sub stop {
    my ($self) = @_;
    $_->end for values %{$self->{conversations}};
    return unless $self->{sock};
    $self->{loop}->unwatch(fileno($self->{sock}));
    close $self->{sock};
    $self->{sock} = undef;
    my @st = lstat $self->{path};
    unlink $self->{path} if @st && $st[1] == $self->{inode};    # never a successor's file
}

package Irssi::Script::gridwick;

# A bound socket file: does somebody serve it? Only ECONNREFUSED says nobody does.
sub probe_live {
    my ($path) = @_;
    socket(my $probe, AF_UNIX, SOCK_STREAM, 0) or return 1;
    set_nonblocking($probe);
    my $ok = connect($probe, pack_sockaddr_un($path));
    my $errno = $! + 0;
    close $probe;
    return 1 if $ok;
    return $errno == ECONNREFUSED ? 0 : 1;
}

package Irssi::Script::gridwick::GameLink;

use Errno qw(EAGAIN EWOULDBLOCK EINTR ENOENT ECONNREFUSED EINPROGRESS);
use Socket qw(AF_UNIX SOCK_STREAM MSG_NOSIGNAL pack_sockaddr_un);

# One conversation with the game's "Grw32"/"BOARD", for one receive buffer. Pokes are
# pipelined behind the CONNECT; replies come back by seq. Events go to $events->taken(n),
# acked(n), failed(n, why) and closed(n, outstanding).
sub new {
    my ($class, %opt) = @_;
    return bless {loop => $opt{loop}, folder => $opt{folder}, n => $opt{n}, events => $opt{events},
        sock => undef, reader => undef, out => '', seq => 0, connect_seq => undef,
        pending => {}, data_seq => undef}, $class;
}

sub is_open { return $_[0]{sock} ? 1 : 0 }

sub connect_game {
    my ($self) = @_;
    my $why = Irssi::Script::gridwick::verify_folder($self->{folder});
    return $why if $why;
    my $path = Irssi::Script::gridwick::socket_path($self->{folder}, Irssi::Script::gridwick::GAME_SERVICE);
    socket(my $sock, AF_UNIX, SOCK_STREAM, 0) or return "$!";
    Irssi::Script::gridwick::set_nonblocking($sock);
    unless (connect($sock, pack_sockaddr_un($path))) {
        my $errno = $! + 0;
        if ($errno != EINPROGRESS && $errno != EAGAIN) {
            my $error = "$!";
            close $sock;
            return ($errno == ENOENT || $errno == ECONNREFUSED) ? 'no such service' : $error;
        }
    }
    if (Irssi::Script::gridwick::peer_uid($sock) != $>) {
        close $sock;
        return 'service ' . Irssi::Script::gridwick::GAME_SERVICE . ' is run by another user';
    }
    @$self{qw(sock reader out pending)} = ($sock, Irssi::Script::gridwick::FrameReader->new, '', {});
    $self->{connect_seq} = $self->_send(Irssi::Script::gridwick::OP_CONNECT, '1', Irssi::Script::gridwick::GAME_TOPIC);
    return undef;
}

sub _send {
    my ($self, $op, @fields) = @_;
    $self->{seq} = ($self->{seq} + 1) & 0xFFFFFFFF;
    $self->{out} .= Irssi::Script::gridwick::encode_frame($op, $self->{seq}, @fields);
    return $self->{seq};
}

# The three pokes of one message, DATAn last; undef when they are on their way, else why not.
sub deliver {
    my ($self, $nick, $key, $data) = @_;
    unless ($self->{sock}) {
        my $why = $self->connect_game;
        return $why if $why;
    }
    my @pokes = (["NICK$self->{n}", $nick], ["KEY$self->{n}", $key], ["DATA$self->{n}", $data]);
    for my $p (@pokes) {
        return 'text too large for one frame'
            if Irssi::Script::gridwick::utf8_bytes($p->[1]) > Irssi::Script::gridwick::max_poke_text($p->[0]);
    }
    $self->{pending}{$self->_send(Irssi::Script::gridwick::OP_POKE, @$_)} = 1 for @pokes;
    $self->{data_seq} = $self->{seq};
    $self->flush;
    return undef;
}

sub flush {
    my ($self) = @_;
    return unless $self->{sock};
    while (length $self->{out}) {
        my $n = send($self->{sock}, $self->{out}, MSG_NOSIGNAL);
        if (!defined $n) {
            last if $! == EAGAIN || $! == EWOULDBLOCK || $! == EINTR;
            return $self->end;
        }
        substr($self->{out}, 0, $n) = '';
    }
    $self->{loop}->watch(fileno($self->{sock}), $self, length $self->{out} ? 1 : 0);
}

sub ready {
    my ($self) = @_;
    $self->flush;
    while ($self->{sock}) {
        my $data;
        my $n = sysread($self->{sock}, $data, 65536);
        if (!defined $n) {
            return if $! == EAGAIN || $! == EWOULDBLOCK || $! == EINTR;
            return $self->end;
        }
        return $self->end if $n == 0;
        my ($frames, $error) = $self->{reader}->feed($data);
        for my $f (@$frames) {
            $self->handle(@$f);
            return unless $self->{sock};
        }
        return $self->end if $error;
    }
}

sub handle {
    my ($self, $op, $seq, $fields) = @_;
    if (defined $self->{connect_seq} && $seq == $self->{connect_seq}) {
        $self->{connect_seq} = undef;
        return $self->end if $op != Irssi::Script::gridwick::OP_ACK;
        return;
    }
    return unless $self->{pending}{$seq};    # a reply we no longer wait for
    my $is_data = defined $self->{data_seq} && $seq == $self->{data_seq};
    if ($op == Irssi::Script::gridwick::OP_TAKEN) {
        $self->{events}->taken($self->{n}) if $is_data;
    } elsif ($op == Irssi::Script::gridwick::OP_ACK) {
        delete $self->{pending}{$seq};
        if ($is_data) {
            $self->{data_seq} = undef;
            $self->{events}->acked($self->{n});
        }
    } elsif ($op == Irssi::Script::gridwick::OP_NACK) {
        $self->{pending} = {};
        $self->{data_seq} = undef;
        $self->{events}->failed($self->{n},
            'the game refused the message (' . Irssi::Script::gridwick::visible($fields->[0]) . ')');
    } else {
        $self->end;
    }
}

sub end {
    my ($self) = @_;
    return unless $self->{sock};
    $self->{loop}->unwatch(fileno($self->{sock}));
    close $self->{sock};
    $self->{sock} = undef;
    my $outstanding = %{$self->{pending}} ? 1 : 0;
    $self->{pending} = {};
    $self->{data_seq} = undef;
    $self->{events}->closed($self->{n}, $outstanding);
    return;
}

package Irssi::Script::gridwick::Core;

# Everything the script decides, without irssi: the game's command lines in, IRC lines in,
# the game's answers to deliveries, and what to do about each, as actions for the host:
#
#   ['send', unit]            queue a message for IRC (OutQueue)
#   ['deliver', n, message]   poke message [nick, key, data] into buffer n
#   ['report', why]           a status line about something refused or dropped
#   ['note', text]            any other status line
#   ['ison', nick]            ask the server whether nick is on IRC
#
# $ctx is what the host knows now: own_nick, nicklen, casemapping, connected, limits, and
# game_server (false when a line came from another server than the game's).

sub new {
    my ($class, %opt) = @_;
    my $clock = $opt{clock} // \&Time::HiRes::time;
    return bless {
        door       => 'open',
        out_pairer => Irssi::Script::gridwick::OutPairer->new,
        in_pairer  => Irssi::Script::gridwick::InPairer->new(clock => $clock),
        scheduler  => Irssi::Script::gridwick::Scheduler->new,
        watch      => Irssi::Script::gridwick::Watch->new(clock => $clock),
    }, $class;
}

sub _reports { return map { ['report', $_] } @_ }

sub _scheduled {
    my (@actions) = @_;
    return map { $_->[0] eq 'drop' ? ['report', $_->[2]] : $_ } @actions;
}

sub command_line {
    my ($self, $line, $ctx) = @_;
    my $cmd = Irssi::Script::gridwick::parse_command($line);
    my $kind = $cmd->{kind};
    if ($kind eq 'ctcp') {
        $self->{out_pairer}{limits} = $ctx->{limits} if $ctx->{limits};
        my ($unit, $dropped) = $self->{out_pairer}->add(@$cmd{qw(nick word rest)});
        return (_reports(@$dropped), $unit ? (['send', $unit]) : ());
    }
    if ($kind eq 'nick') {
        return _scheduled($self->{scheduler}->own_message([$ctx->{own_nick}, 'NICK', $ctx->{own_nick}]));
    }
    if ($kind eq 'door') {
        my $value = $cmd->{value};
        $self->{door} = $value;
        my @actions;
        push @actions, _reports($self->{out_pairer}->discard_held('the game has gone')) if $value eq 'closed';
        push @actions, _scheduled($self->{scheduler}->set_door($value));
        push @actions, $self->{watch}->set_door($value, $ctx->{connected});
        return @actions;
    }
    if ($kind eq 'refused') {
        my $why = $cmd->{why};
        return (['report', Irssi::Script::gridwick::why($why->{code}, "refused, nothing sent: $why->{text}")],
            _reports($cmd->{target} ne '' ? $self->{out_pairer}->refuse(@$cmd{qw(target word)}) : ()));
    }
    return (['report', Irssi::Script::gridwick::why('unknown', 'unknown command line, nothing sent: ' . $line)]);
}

# (whether the line is the game's and stays out of the client, actions)
sub irc_line {
    my ($self, $raw, $ctx) = @_;
    return (0) if index($raw, "\x01GR") < 0;
    my ($source, $command, $params) = Irssi::Script::gridwick::parse_irc_line($raw);
    return (0) unless $command eq 'PRIVMSG' && @$params >= 2;
    my ($word, $rest) = Irssi::Script::gridwick::parse_ctcp($params->[1]);
    return (0) unless defined $word && ($word eq 'GRK' || $word eq 'GRD');
    my $mapping = $ctx->{casemapping} // 'rfc1459';
    return (0) if Irssi::Script::gridwick::irc_lower($params->[0], $mapping)
        ne Irssi::Script::gridwick::irc_lower($ctx->{own_nick} // '', $mapping);
    return (1, ['note', "$word from another server than the game's dropped"])
        if exists $ctx->{game_server} && !$ctx->{game_server};
    my ($nick, $why) = Irssi::Script::gridwick::source_nick($source, $ctx->{nicklen});
    return (1, ['report', Irssi::Script::gridwick::why('not-a-user', "$word dropped: $why")]) if $why;
    my ($message, $reasons) = $self->{in_pairer}->receive($source, $word, $rest);
    my @actions = _reports(@$reasons);
    if ($message) {
        my ($key, $data) = @$message;
        push @actions, ['note', Irssi::Script::gridwick::visible($nick) . ' asks for a game session (answer in the game)']
            if $key eq 'REQUESTS' && !$self->{scheduler}{door_closed};
        push @actions, _scheduled($self->{scheduler}->peer_message([$nick, $key, $data]));
    }
    return (1, @actions);
}

# Registered on the game's server, or our nick changed there: the game hears the nick.
sub registered {
    my ($self, $own_nick) = @_;
    return (_scheduled($self->{scheduler}->own_message([$own_nick, 'NICK', $own_nick])), $self->{watch}->connected);
}

sub nick_changed {
    my ($self, $own_nick) = @_;
    return _scheduled($self->{scheduler}->own_message([$own_nick, 'NICK', $own_nick]));
}

sub taken  { return _scheduled($_[0]{scheduler}->taken($_[1])) }
sub acked  { return _scheduled($_[0]{scheduler}->acked($_[1])) }
sub failed { return _scheduled($_[0]{scheduler}->failed($_[1])) }
sub busy   { return $_[0]{scheduler}{slots}[$_[1] - 1] != Irssi::Script::gridwick::Scheduler::FREE }

sub tick {
    my ($self) = @_;
    return (_reports($self->{in_pairer}->expire), $self->_watched($self->{watch}->tick));
}

# The server's answer to an ISON of ours.
sub ison_answer {
    my ($self, $asked, $online, $casemapping) = @_;
    return $self->_watched($self->{watch}->answer($asked, $online, $casemapping));
}

sub _watched {
    my ($self, @actions) = @_;
    return map {
        $_->[0] eq 'left'
            ? (['note', "$_->[1] has left IRC: the game hears the session end"],
                _scheduled($self->{scheduler}->peer_message([$_->[1], 'ENDS', $_->[1]])))
            : $_
    } @actions;
}

package Irssi::Script::gridwick;

# ============================================================================================
# Inside irssi.

our $STATE;

package Irssi::Script::gridwick::IrssiLoop;

sub new { return bless {hooks => {}}, shift }

sub watch {
    my ($self, $fd, $handler, $write) = @_;
    my $old = $self->{hooks}{$fd};
    return if $old && $old->[1] == $write && $old->[2] == $handler;
    Irssi::input_remove($old->[0]) if $old;
    my $condition = Irssi::INPUT_READ() | ($write ? Irssi::INPUT_WRITE() : 0);
    my $tag = Irssi::Script::gridwick::host_input_add($fd, $condition);
    $self->{hooks}{$fd} = [$tag, $write, $handler];
}

sub unwatch {
    my ($self, $fd) = @_;
    my $old = delete $self->{hooks}{$fd};
    Irssi::input_remove($old->[0]) if $old;
}

sub ready {
    my ($self, $fd) = @_;
    my $entry = $self->{hooks}{$fd};
    $entry->[2]->ready if $entry;
}

sub clear {
    my ($self) = @_;
    Irssi::input_remove($_->[0]) for values %{$self->{hooks}};
    $self->{hooks} = {};
}

package Irssi::Script::gridwick::Glue;

# The Core's actions carried out with irssi: the link both ways, the pacing, the windows.

sub new {
    my ($class) = @_;
    my $self = bless {
        loop        => Irssi::Script::gridwick::IrssiLoop->new,
        folder      => Irssi::Script::gridwick::link_folder(),
        core        => Irssi::Script::gridwick::Core->new,
        out_queue   => Irssi::Script::gridwick::OutQueue->new,
        command     => undef,
        serve_error => undef,
        service     => '',
        last_tag    => '',
        pairs_sent  => 0,
        pump_tag    => undef,
        said_which  => '',
        asked       => [],
    }, $class;
    $self->{links} = [map { Irssi::Script::gridwick::GameLink->new(loop => $self->{loop},
        folder => $self->{folder}, n => $_, events => $self) } 1 .. Irssi::Script::gridwick::BUFFERS];
    return $self;
}

# --- where things are said: the game's server window, else the status window
sub note {
    my ($self, $text) = @_;
    (my $shown = "gridwick: $text") =~ s/%/%%/g;
    my ($server) = $self->server;
    $server //= Irssi::server_find_tag($self->{last_tag}) if $self->{last_tag} ne '';
    if ($server) {
        $server->print('', $shown, Irssi::MSGLEVEL_CLIENTCRAP());
    } else {
        Irssi::print($shown, Irssi::MSGLEVEL_CLIENTCRAP());
    }
}

sub report {
    my ($self, $why) = @_;
    $self->note(Irssi::Script::gridwick::visible(ref $why ? $why->{text} : $why, 400));
}

# --- the IRC server the game plays on
sub connected_servers { return grep { $_->{connected} && ($_->{chat_type} // '') eq 'IRC' } Irssi::servers() }

sub is_connected { my ($self, $server) = @_; return $server && $server->{connected} ? 1 : 0 }

# (server or undef, why not)
sub server {
    my ($self) = @_;
    my $chosen = Irssi::settings_get_str('gridwick_server');
    if ($chosen ne '') {
        my $server = Irssi::server_find_tag($chosen);
        return ($server, $server ? undef : "no server with the tag $chosen (gridwick_server)");
    }
    my @names = $self->connected_servers;
    return ($names[0], undef) if @names == 1;
    return (undef, 'no IRC server connected') unless @names;
    return (undef, sprintf('several IRC servers are connected (%s): /set gridwick_server to one of them',
        join(', ', map { $_->{tag} } @names)));
}

sub own_nick {
    my ($self, $server) = @_;
    ($server) = $self->server unless $server;
    return $server->{nick} if $server && defined $server->{nick} && $server->{nick} ne '';
    return Irssi::settings_get_str('nick');
}

sub isupport {
    my ($server, $name) = @_;
    return $server && $server->{connected} ? $server->isupport($name) : undef;
}

sub context {
    my ($self, $from) = @_;
    my ($server) = $self->server;
    my %ctx = (own_nick => $self->own_nick($from // $server), connected => $self->is_connected($server));
    my $on = $from // $server;
    my $nicklen = isupport($on, 'NICKLEN');
    $ctx{nicklen} = defined $nicklen && $nicklen =~ /\A\d+\z/ && $nicklen > 0
        ? $nicklen : Irssi::Script::gridwick::MAX_NICK;
    my $mapping = isupport($on, 'CASEMAPPING');
    $ctx{casemapping} = defined $mapping && $mapping ne '' ? lc $mapping : 'rfc1459';
    $ctx{game_server} = $server && $from && $server->{_irssi} == $from->{_irssi} ? 1 : 0 if $from;
    my %limits;
    if ($server) {
        my $nick = Irssi::Script::gridwick::utf8_bytes($server->{nick} // '');
        my $len = isupport($server, 'NICKLEN');
        $len = 30 unless defined $len && $len =~ /\A\d+\z/;
        $limits{nick} = $nick > $len ? $nick : $len;
        my $user = Irssi::Script::gridwick::utf8_bytes($server->{username} // '') + 1;
        $limits{user} = $user > 10 ? $user : 10;
    }
    $ctx{limits} = Irssi::Script::gridwick::relay_limits(%limits);
    return \%ctx;
}

# --- the Core's actions
sub apply {
    my ($self, @actions) = @_;
    for my $action (@actions) {
        my $kind = $action->[0];
        if ($kind eq 'send') {
            $self->enqueue($action->[1]);
        } elsif ($kind eq 'deliver') {
            my (undef, $n, $m) = @$action;
            my $why = $self->{links}[$n - 1]->deliver(@$m);
            $self->delivery_failed($n, 'the game is not running (' . Irssi::Script::gridwick::GAME_SERVICE
                . '|' . Irssi::Script::gridwick::GAME_TOPIC . ": $why)") if $why;
        } elsif ($kind eq 'report') {
            $self->report($action->[1]);
        } elsif ($kind eq 'note') {
            $self->note(Irssi::Script::gridwick::visible($action->[1], 400));
        } elsif ($kind eq 'ison') {
            my ($server) = $self->server;
            next unless $self->is_connected($server);
            # irssi's redirection keeps the answer out of the windows and hands it to us.
            $server->redirect_event('ison', 1, '', -1, undef,
                {'event 303' => 'redir gridwick ison', '' => 'event empty'});
            $server->send_raw("ISON :$action->[1]");
            $self->{out_queue}->spend(1);
            push @{$self->{asked}}, $action->[1];
        }
    }
}

# --- the command topic
sub serve {
    my ($self) = @_;
    my $service = Irssi::settings_get_str('gridwick_service');
    return if $self->{command} && $service eq $self->{service};
    $self->{command}->stop if $self->{command};
    $self->{command} = undef;
    $self->{service} = $service;
    my $server = Irssi::Script::gridwick::CommandServer->new(loop => $self->{loop},
        folder => $self->{folder}, service => $service,
        on_line => sub { $self->apply($self->{core}->command_line($_[0], $self->context)) });
    $self->{serve_error} = $server->start;
    if ($self->{serve_error}) {
        $self->note("cannot serve the game's link: $self->{serve_error}");
    } else {
        $self->{command} = $server;
        $self->note("serving $service|" . Irssi::Script::gridwick::COMMAND_TOPIC . ' for the game');
    }
}

# --- out
sub enqueue {
    my ($self, $unit) = @_;
    my $reason = $self->{out_queue}->enqueue($unit);
    $self->report($reason) if $reason;
    my ($server, $why) = $self->server;
    if (!$server && $why =~ /several/ && $self->{said_which} ne $why) {
        $self->report($why);    # once, until it changes
        $self->{said_which} = $why;
    }
    $self->pump;
}

sub pump {
    my ($self) = @_;
    Irssi::timeout_remove($self->{pump_tag}) if $self->{pump_tag};
    $self->{pump_tag} = undef;
    my $queue = $self->{out_queue};
    return unless @{$queue->{units}};
    my ($server) = $self->server;
    return unless $self->is_connected($server);
    $self->{said_which} = '';
    $self->{last_tag} = $server->{tag};
    # irssi's own allowance for this server, as it stands.
    $queue->set_pacing($server->{max_cmds_at_once} // Irssi::settings_get_int('cmds_max_at_once'),
        ($server->{cmd_queue_speed} // Irssi::settings_get_time('cmd_queue_speed')) / 1000);
    for my $group ($queue->take_due) {
        # Bytes as they go on the wire: irssi sends a raw line as it is given.
        $server->send_raw(Irssi::Script::gridwick::encode_utf8($_)) for @$group;
        $self->{pairs_sent}++ if @$group == 2;
    }
    my $wait = $queue->wait_time;
    if (defined $wait) {
        my $ms = int($wait * 1000) + 20;
        $ms = 10 if $ms < 10;
        $self->{pump_tag} = Irssi::Script::gridwick::host_timeout_once($ms, sub { $self->{pump_tag} = undef; $self->pump });
    }
}

# --- irssi's events
sub incoming {
    my ($self, $server, $raw) = @_;
    my ($hidden, @actions) = $self->{core}->irc_line($raw, $self->context($server));
    $self->apply(@actions);
    return $hidden;
}

sub registered {
    my ($self, $server) = @_;
    my ($chosen) = $self->server;
    return unless $chosen && $chosen->{_irssi} == $server->{_irssi};
    $self->{last_tag} = $server->{tag};
    $self->{asked} = [];
    $self->pump;
    $self->apply($self->{core}->registered($self->own_nick($server)));
}

sub nick_changed {
    my ($self, $server) = @_;
    my ($chosen) = $self->server;
    return unless $chosen && $chosen->{_irssi} == $server->{_irssi};
    $self->apply($self->{core}->nick_changed($self->own_nick($server)));
}

sub ison_answer {
    my ($self, $server, $data) = @_;
    my $asked = shift @{$self->{asked}} // '';
    my ($list) = $data =~ /:(.*)\z/;
    my $ctx = $self->context($server);
    $self->apply($self->{core}->ison_answer($asked, [split ' ', $list // ''], $ctx->{casemapping}));
}

# --- the game's answers to our deliveries (GameLink events)
sub delivery_failed {
    my ($self, $n, $why) = @_;
    $self->report("buffer $n: $why");
    $self->apply($self->{core}->failed($n));
}

sub taken  { my ($self, $n) = @_; $self->apply($self->{core}->taken($n)) }
sub acked  { my ($self, $n) = @_; $self->apply($self->{core}->acked($n)) }
sub failed { my ($self, $n, $why) = @_; $self->delivery_failed($n, $why) }

sub closed {
    my ($self, $n, $outstanding) = @_;
    $self->delivery_failed($n, 'the link to the game closed') if $outstanding;
    unless (grep { $_->is_open } @{$self->{links}}) {
        for my $i (1 .. Irssi::Script::gridwick::BUFFERS) {
            $self->apply($self->{core}->failed($i)) if $self->{core}->busy($i);
        }
    }
}

sub tick { my ($self) = @_; $self->apply($self->{core}->tick) }

sub status {
    my ($self) = @_;
    my ($server, $why) = $self->server;
    my $core = $self->{core};
    my $service = Irssi::settings_get_str('gridwick_service');
    my $link = $self->{command}
        ? sprintf('serving %s|%s, %d conversation(s)', $service, Irssi::Script::gridwick::COMMAND_TOPIC,
            scalar keys %{$self->{command}{conversations}})
        : "not serving $service: " . ($self->{serve_error} // 'stopped');
    my $irc = ($server ? $server->{tag} : 'none') . ', ' . ($self->is_connected($server) ? 'connected' : 'disconnected')
        . ($why ? " ($why)" : '');
    my $queue = $self->{out_queue};
    $queue->set_pacing($server->{max_cmds_at_once}, $server->{cmd_queue_speed} / 1000) if $server;
    my $watch = $core->{watch};
    my @lines = (
        "link: $link",
        "IRC server: $irc",
        'pacing: ' . ($queue->{interval} > 0
            ? sprintf("%d lines at once, then one every %.1f s (irssi's cmds_max_at_once and cmd_queue_speed)",
                $queue->{burst}, $queue->{interval})
            : 'none (cmd_queue_speed 0)'),
        'door: ' . Irssi::Script::gridwick::visible($core->{door}),
        'partner watch: ' . ($watch->{nick} eq '' ? 'none'
            : $watch->{nick} . ($watch->{seen} ? ' (on IRC)' : ' (not seen yet)')),
        'queued pairs (waiting for IRC): ' . $queue->pairs_waiting,
        'held keys (outbound): ' . scalar @{$core->{out_pairer}{held}},
        'held keys (inbound): ' . $core->{in_pairer}->held,
        sprintf('delivery queue: %d waiting, %d buffer(s) busy', scalar @{$core->{scheduler}{queue}},
            $core->{scheduler}->busy),
        "pairs sent: $self->{pairs_sent}",
    );
    Irssi::print("gridwick status: $_" =~ s/%/%%/gr, Irssi::MSGLEVEL_CLIENTCRAP()) for @lines;
}

sub stop_all {
    my ($self) = @_;
    $self->{command}->stop if $self->{command};
    $self->{command} = undef;
    for my $link (@{$self->{links}}) {
        $link->{events} = Irssi::Script::gridwick::Silent->new;
        $link->end;
    }
    Irssi::timeout_remove($self->{pump_tag}) if $self->{pump_tag};
    Irssi::timeout_remove($self->{tick_tag}) if $self->{tick_tag};
    $self->{loop}->clear;
}

package Irssi::Script::gridwick::Silent;

sub new    { return bless {}, shift }
sub taken  { }
sub acked  { }
sub failed { }
sub closed { }

package Irssi::Script::gridwick;

my $HELP = <<'HELP';
/gridwick status   the link, the IRC server, the door and the queued pairs
/gridwick help     this text

The game (gridwick) links to the service in gridwick_service ("mIRC" by default) and plays
over the irssi server whose tag is in gridwick_server (by default the only connected one).
Its CTCP GRK/GRD requests are sent and received here and never shown.
HELP

sub _fd_ready { $STATE->{loop}->ready($_[0]) if $STATE }

# irssi ties every input, timeout and signal to the script by the package of the statement
# that adds it, so they are added here, in the script's own package.
sub host_input_add {
    my ($fd, $condition) = @_;
    return Irssi::input_add($fd, $condition, \&_fd_ready, $fd);
}

sub host_timeout_once {
    my ($ms, $code) = @_;
    return Irssi::timeout_add_once($ms, $code, undef);
}

sub main {
    Irssi::settings_add_str('gridwick', 'gridwick_service', 'mIRC');
    Irssi::settings_add_str('gridwick', 'gridwick_server', '');
    Irssi::signal_register({'redir gridwick ison' => ['Irssi::Server', 'string', 'string', 'string']});
    $STATE = Irssi::Script::gridwick::Glue->new;
    # First, before irssi reads the line: the game's CTCPs never reach irssi's CTCP handling,
    # its windows, its logs or its CTCP flood counting.
    Irssi::signal_add_first('server incoming', sub {
        my ($server, $line) = @_;
        Irssi::signal_stop() if $STATE->incoming($server, $line);
    });
    Irssi::signal_add_last('event connected', sub { $STATE->registered($_[0]) });
    Irssi::signal_add_last('server nick changed', sub { $STATE->nick_changed($_[0]) });
    Irssi::signal_add('redir gridwick ison', sub { $STATE->ison_answer($_[0], $_[1]) });
    Irssi::signal_add('setup changed', sub { $STATE->serve; $STATE->pump });
    Irssi::command_bind('gridwick', sub {
        my ($args) = @_;
        $args =~ s/\A\s+|\s+\z//g;
        if ($args eq '' || $args eq 'status') {
            $STATE->status;
        } elsif ($args eq 'help') {
            Irssi::print($_ =~ s/%/%%/gr, Irssi::MSGLEVEL_CLIENTCRAP()) for split /\n/, $HELP;
        } else {
            Irssi::print('gridwick: unknown argument, see /gridwick help', Irssi::MSGLEVEL_CLIENTERROR());
        }
    });
    $STATE->{tick_tag} = Irssi::timeout_add(1000, sub { $STATE->tick }, undef);
    $STATE->serve;
    my ($server) = $STATE->server;
    $STATE->{last_tag} = $server->{tag} if $server;
}

sub UNLOAD {
    $STATE->stop_all if $STATE;
    $STATE = undef;
}

main() if $IN_IRSSI;

1;
