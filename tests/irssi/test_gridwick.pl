#!/usr/bin/perl
# The irssi script's pure parts under plain perl: the shared test vectors of every companion
# (tests/vectors/companion_vectors.json), the link's frames, the command topic's server on a
# select() loop, the pacing and its order, and the partner watch. No irssi needed.

use strict;
use warnings;

use FindBin ();
use IO::Select ();
use JSON::PP ();
use POSIX ();
use Socket qw(AF_UNIX SOCK_STREAM pack_sockaddr_un);
use File::Temp ();
use Test::More;

binmode(Test::More->builder->$_, ':encoding(UTF-8)') for qw(output failure_output todo_output);

$SIG{PIPE} = 'IGNORE';

my $SCRIPT = $ENV{GRIDWICK_IRSSI_SCRIPT} // "$FindBin::Bin/../../companion/irssi/gridwick.pl";
my $VECTORS = $ENV{GRIDWICK_VECTORS} // "$FindBin::Bin/../vectors/companion_vectors.json";
do $SCRIPT or die "cannot load $SCRIPT: " . ($@ || $!);
{
    no warnings 'once';
    ok(!$Irssi::Script::gridwick::IN_IRSSI, 'the script loads without irssi');
}

my $G = 'Irssi::Script::gridwick';

sub vectors {
    open my $fh, '<:raw', $VECTORS or die "cannot read $VECTORS: $!";
    local $/;
    return JSON::PP->new->decode(<$fh>);
}

my %REFUSAL = map { $_ => 1 } qw(cr lf nul no-nick bad-nick no-word empty-word soh-word soh-text unknown);

# "PRIVMSG target :\x01WORD REST\x01" -> (target, word, rest)
sub ctcp_of {
    my ($line) = @_;
    my ($target, $text) = $line =~ /\APRIVMSG (\S+) :(.*)\z/s or die "not a PRIVMSG: $line";
    my ($word, $rest) = Irssi::Script::gridwick::parse_ctcp($text);
    return ($target, $word, $rest);
}

sub events {
    my (@actions) = @_;
    my @events;
    for my $a (@actions) {
        if ($a->[0] eq 'send') {
            my $unit = $a->[1];
            if ($unit->{key} eq '') {
                my ($target, $word, $rest) = ctcp_of($unit->{groups}[0][0]);
                push @events, {send => $target, ctcp => [$word, $rest]};
                next;
            }
            my @pairs;
            for my $group (@{$unit->{groups}}) {
                my (undef, $kw, $key) = ctcp_of($group->[0]);
                my (undef, $dw, $data) = ctcp_of($group->[1]);
                die "not a pair: @$group" unless $kw eq 'GRK' && $dw eq 'GRD';
                push @pairs, [$key, $data];
            }
            push @events, {send => $unit->{target}, pairs => \@pairs};
        } elsif ($a->[0] eq 'deliver') {
            my (undef, $n, $m) = @$a;
            push @events, {deliver => $n, nick => $m->[0], key => $m->[1], data => $m->[2]};
        } elsif ($a->[0] eq 'report') {
            my $code = $a->[1]{code};
            push @events, {($REFUSAL{$code} ? 'refused' : 'drop') => $code};
        }
    }
    return \@events;
}

sub limits_of {
    my ($given) = @_;
    return Irssi::Script::gridwick::relay_limits(%{$given // {}});
}

my $v = vectors();

subtest 'shared vectors: command lines' => sub {
    for my $case (@{$v->{command_lines}}) {
        my $got = Irssi::Script::gridwick::parse_command($case->{line});
        my $want = $case->{expect};
        my %norm = (kind => $got->{kind});
        if ($got->{kind} eq 'ctcp') {
            @norm{qw(nick word rest)} = @$got{qw(nick word rest)};
        } elsif ($got->{kind} eq 'door') {
            $norm{value} = $got->{value};
        } elsif ($got->{kind} eq 'refused') {
            @norm{qw(code target word)} = ($got->{why}{code}, @$got{qw(target word)});
            unlike($got->{why}{text}, qr/[\r\n]/, 'a reason is one line: ' . Irssi::Script::gridwick::visible($case->{line}));
        }
        is_deeply(\%norm, $want, 'command line ' . Irssi::Script::gridwick::visible($case->{line}, 60));
    }
};

subtest 'shared vectors: outbound pairs' => sub {
    for my $case (@{$v->{outbound}}) {
        my $core = Irssi::Script::gridwick::Core->new;
        my $ctx = {own_nick => 'alice', connected => 1, limits => limits_of($case->{limits})};
        my $i = 0;
        for my $step (@{$case->{steps}}) {
            $i++;
            is_deeply(events($core->command_line($step->{line}, $ctx)), $step->{expect},
                "$case->{name}: step $i");
        }
    }
};

subtest 'shared vectors: long chat lines split into whole pairs' => sub {
    for my $case (@{$v->{split}}) {
        my $limits = limits_of($case->{limits});
        is(Irssi::Script::gridwick::max_ctcp_text_bytes($limits, 'bob', 'GRD'), $case->{budget},
            "$case->{name}: the budget");
        my $core = Irssi::Script::gridwick::Core->new;
        my $ctx = {own_nick => 'alice', connected => 1, limits => $limits};
        $core->command_line('/ctcp bob GRK MESSAGE', $ctx);
        my $events = events($core->command_line('/ctcp bob GRD ' . $case->{text}, $ctx));
        is(scalar @$events, 1, "$case->{name}: one message") or next;
        my @pieces = map { $_->[1] } @{$events->[0]{pairs}};
        is_deeply(\@pieces, $case->{pieces}, "$case->{name}: the pieces");
        ok(!(grep { $_->[0] ne 'MESSAGE' } @{$events->[0]{pairs}}), "$case->{name}: each a MESSAGE pair");
        ok(!(grep { Irssi::Script::gridwick::utf8_bytes($_) > $case->{budget} } @pieces),
            "$case->{name}: each within the budget");
    }
};

subtest 'shared vectors: inbound pairing and delivery' => sub {
    for my $case (@{$v->{inbound}}) {
        my $now = 1000;
        my $core = Irssi::Script::gridwick::Core->new(clock => sub { $now });
        my $ctx = {own_nick => $case->{own_nick}, nicklen => $case->{nicklen}, casemapping => 'rfc1459',
            connected => 1, limits => limits_of()};
        my $i = 0;
        for my $step (@{$case->{steps}}) {
            $i++;
            my $name = "$case->{name}: step $i";
            my @actions;
            if (exists $step->{line} || exists $step->{bytes}) {
                my $raw = $step->{line} // $step->{bytes};
                if (exists $step->{line}) { utf8::encode($raw) } else { utf8::downgrade($raw) }
                my ($hidden, @a) = $core->irc_line($raw, $ctx);
                my $want_hidden = exists $step->{hidden} ? ($step->{hidden} ? 1 : 0) : 1;
                is($hidden ? 1 : 0, $want_hidden, "$name: hidden from the client or not");
                @actions = @a;
            } elsif (exists $step->{after_ms}) {
                $now += $step->{after_ms} / 1000;
            } elsif (exists $step->{game}) {
                @actions = $core->command_line($step->{game}, $ctx);
            } elsif (exists $step->{taken}) {
                @actions = $core->taken($step->{taken});
            } elsif (exists $step->{acked}) {
                @actions = $core->acked($step->{acked});
            } elsif (exists $step->{failed}) {
                @actions = $core->failed($step->{failed});
            } else {
                fail("$name: a step of no known kind");
            }
            is_deeply(events(@actions), $step->{expect} // [], $name);
        }
    }
};

subtest 'frames: the worked example, bytes and all' => sub {
    my @table = (
        [Irssi::Script::gridwick::encode_frame(0x01, 1, '1', 'BOARD'),
            '00 00 00 13 01 00 00 00 01 00 00 00 01 31 00 00 00 05 42 4f 41 52 44'],
        [Irssi::Script::gridwick::encode_frame(0x02, 2, 'DATA1', 'TSC'),
            '00 00 00 15 02 00 00 00 02 00 00 00 05 44 41 54 41 31 00 00 00 03 54 53 43'],
        [Irssi::Script::gridwick::encode_frame(0x81, 2), '00 00 00 05 81 00 00 00 02'],
        [Irssi::Script::gridwick::encode_frame(0x82, 3, 'no such item'),
            '00 00 00 15 82 00 00 00 03 00 00 00 0c 6e 6f 20 73 75 63 68 20 69 74 65 6d'],
    );
    for my $row (@table) {
        (my $hex = $row->[1]) =~ s/ //g;
        is(unpack('H*', $row->[0]), $hex, "frame $row->[1]");
    }
    is(Irssi::Script::gridwick::max_poke_text('DATA1'), 65518, 'the largest poke into DATA1');
    is(Irssi::Script::gridwick::max_poke_text(''), 65523, 'the largest command line');
    ok(eval { Irssi::Script::gridwick::encode_frame(0x02, 1, '', 'x' x 65523); 1 }, '65523 bytes fit');
    ok(!eval { Irssi::Script::gridwick::encode_frame(0x02, 1, '', 'x' x 65524); 1 }, '65524 do not');
};

subtest 'frames: round trip one byte at a time' => sub {
    my @texts = ('', ' trailing  ', "\x{feff}bom kept", "Gr\x{fc}\x{df}e \x{65e5}\x{672c} \x{1F3B2}",
        "nonchar \x{fffe}", 'x' x 70000);
    my $max = Irssi::Script::gridwick::max_poke_text('');
    my @want = map { substr($_, 0, $max) } @texts;
    my $stream = join '', map { Irssi::Script::gridwick::encode_frame(0x02, $_, '', $want[$_]) } 0 .. $#want;
    my $reader = Irssi::Script::gridwick::FrameReader->new;
    my @got;
    for my $b (split //, $stream) {
        my ($frames, $error) = $reader->feed($b);
        is($error, undef, 'no error') if defined $error;
        push @got, @$frames;
    }
    is_deeply([map { $_->[2][1] } @got], \@want, 'every text back whole');
    is_deeply([map { $_->[1] } @got], [0 .. $#want], 'every seq back');
};

subtest 'frames: bad ones are known as early as their bytes allow' => sub {
    my $raw = sub {
        my ($op, $extra, @fields) = @_;
        my $body = pack('CN', $op, 1);
        $body .= pack('N', length $_) . $_ for @fields;
        $body .= $extra;
        return pack('N', length $body) . $body;
    };
    my %cases = (
        'length below 5'               => pack('N', 4),
        'length above 65536'           => pack('N', 65537),
        'unknown op on its fifth byte' => pack('N', 100) . "\x07",
        'field length missing'         => pack('N', 7) . "\x03\x00\x00\x00\x01\x00\x00",
        'field past the end'           => pack('N', 12) . "\x03\x00\x00\x00\x01" . pack('N', 5) . 'abc',
        'bytes left over'              => $raw->(0x81, "\x00"),
        'overlong UTF-8'               => $raw->(0x03, '', "\xc0\xaf"),
        'surrogate'                    => $raw->(0x03, '', "\xed\xa0\x80"),
        'above U+10FFFF'               => $raw->(0x03, '', "\xf4\x90\x80\x80"),
        'two fields for REQUEST'       => $raw->(0x03, '', 'a', 'b'),
    );
    for my $name (sort keys %cases) {
        my ($frames, $error) = Irssi::Script::gridwick::FrameReader->new->feed($cases{$name});
        is_deeply($frames, [], "$name: no frame");
        ok(defined $error, "$name: an error");
    }
    my ($frames, $error) = Irssi::Script::gridwick::FrameReader->new->feed(
        Irssi::Script::gridwick::encode_frame(0x03, 5, '') . pack('N', 2));
    is_deeply($frames, [[0x03, 5, ['']]], 'a good frame before a bad one is kept');
    ok(defined $error, 'and the bad one is an error');
};

subtest 'names and the folder' => sub {
    for my $row (['mIRC', 1], ['my irc', 1], ['', 0], ['.', 0], ['..', 0], ['a/b', 0],
        ['x' x 64, 1], ['x' x 65, 0], ["caf\x{e9}", 0], ["tab\there", 0]) {
        is(Irssi::Script::gridwick::valid_service($row->[0]), $row->[1], "service name '$row->[0]'");
    }
    is(Irssi::Script::gridwick::socket_path('/f', 'Grw32'), '/f/grw32', 'folded to lower case');
    is(Irssi::Script::gridwick::fold('[A-Z]~'), '[a-z]~', 'only A-Z fold');
    is(Irssi::Script::gridwick::socket_path('/' . ('d' x 100), 'service'), undef, 'sun_path bounds it');
    local $ENV{XDG_RUNTIME_DIR} = '/run/user/77';
    is(Irssi::Script::gridwick::link_folder(), '/run/user/77/gridwick-link', 'under XDG_RUNTIME_DIR');
    $ENV{XDG_RUNTIME_DIR} = '';
    is(Irssi::Script::gridwick::link_folder(), "/tmp/gridwick-link-$>", 'else /tmp by uid');
};

# A select() loop with the interface the link classes use.
package SelectLoop {
    sub new { return bless {handlers => {}}, shift }
    sub watch { my ($self, $fd, $h, $w) = @_; $self->{handlers}{$fd} = [$h, $w] }
    sub unwatch { my ($self, $fd) = @_; delete $self->{handlers}{$fd} }
    sub run_once {
        my ($self, $timeout) = @_;
        my ($rin, $win) = ('', '');
        for my $fd (keys %{$self->{handlers}}) {
            vec($rin, $fd, 1) = 1;
            vec($win, $fd, 1) = 1 if $self->{handlers}{$fd}[1];
        }
        return unless %{$self->{handlers}};
        my ($rout, $wout) = ($rin, $win);
        my $n = select($rout, $wout, undef, $timeout // 0.2);
        return if $n <= 0;
        for my $fd (keys %{$self->{handlers}}) {
            next unless vec($rout, $fd, 1) || vec($wout, $fd, 1);
            $self->{handlers}{$fd}[0]->ready if $self->{handlers}{$fd};
        }
    }
}

package main;

sub frame { return Irssi::Script::gridwick::encode_frame(@_) }

sub client {
    my ($folder, $service) = @_;
    socket(my $c, AF_UNIX, SOCK_STREAM, 0) or die $!;
    connect($c, pack_sockaddr_un("$folder/" . ($service // 'mirc'))) or die "connect: $!";
    return $c;
}

# Sends data, then runs the loop until `replies` frames are back (or the other end closed).
sub exchange {
    my ($loop, $sock, $data, $replies) = @_;
    syswrite($sock, $data) if length $data;
    my $reader = Irssi::Script::gridwick::FrameReader->new;
    my @got;
    my $deadline = time + 10;
    while (@got < $replies && time < $deadline) {
        $loop->run_once(0.05);
        my $sel = IO::Select->new($sock);
        next unless $sel->can_read(0.05);
        my $n = sysread($sock, my $chunk, 65536);
        last unless $n;
        my ($frames, $error) = $reader->feed($chunk);
        die "bad reply: $error" if $error;
        push @got, @$frames;
    }
    return \@got;
}

sub closed_by_server {
    my ($loop, $sock) = @_;
    for (1 .. 40) {
        $loop->run_once(0.05);
        my $sel = IO::Select->new($sock);
        next unless $sel->can_read(0.05);
        my $n = sysread($sock, my $chunk, 65536);
        return 1 if !defined $n || $n == 0;
    }
    return 0;
}

subtest 'the command topic: trust, stale sockets, answers' => sub {
    my $tmp = File::Temp->newdir;
    my $folder = "$tmp/gridwick-link";
    my $loop = SelectLoop->new;
    my @lines;
    my $serve = sub {
        my ($service, $on_line) = @_;
        my $s = Irssi::Script::gridwick::CommandServer->new(loop => $loop, folder => $folder,
            service => $service // 'mIRC', on_line => $on_line // sub { push @lines, $_[0] });
        return ($s, $s->start);
    };

    mkdir $folder, 0755;
    chmod 0755, $folder;
    my (undef, $error) = $serve->();
    like($error, qr/open to other users/, 'a folder open to others is refused');
    rmdir $folder;
    mkdir "$tmp/real", 0700;
    symlink "$tmp/real", $folder;
    (undef, $error) = $serve->();
    like($error, qr/not a directory/, 'a symbolic link is not followed');
    unlink $folder;

    mkdir $folder, 0700;
    socket(my $stale, AF_UNIX, SOCK_STREAM, 0);
    bind($stale, pack_sockaddr_un("$folder/mirc"));
    close $stale;    # the file stays: nobody serves it
    my ($first, $e1) = $serve->();
    is($e1, undef, 'a stale socket file is replaced');
    is((stat $folder)[2] & 0777, 0700, 'the folder is private');
    my (undef, $e2) = $serve->('MIRC');
    like($e2 // '', qr/already served/, 'a live one is not');

    my $c = client($folder);
    is_deeply(exchange($loop, $c, frame(0x01, 1, '1', 'Command') . frame(0x02, 7, '', '/ctcp bob GRD  x ')
        . frame(0x03, 8, ''), 4), [[0x81, 1, []], [0x83, 7, []], [0x81, 7, []], [0x84, 8, ['/ctcp bob GRD  x ']]],
        'CONNECT, POKE and REQUEST answered in order, topic and item without regard to case');
    is_deeply(\@lines, ['/ctcp bob GRD  x '], 'the line ran, verbatim');

    # The game's start-up opens thirteen conversations at once.
    my @clients = map { client($folder) } 1 .. 13;
    for my $i (0 .. $#clients) {
        is_deeply(exchange($loop, $clients[$i], frame(0x01, $i, '1', 'command'), 1), [[0x81, $i, []]],
            "conversation " . ($i + 1) . " of 13 opens");
    }
    close $_ for @clients;

    my @cases = (
        ['unknown item', frame(0x01, 1, '1', 'command') . frame(0x02, 2, 'x', 't'),
            [[0x81, 1, []], [0x82, 2, ['no such item']]], 0],
        ['wrong topic', frame(0x01, 1, '1', 'BOARD'), [[0x82, 1, ['no such topic']]], 1],
        ['wrong version', frame(0x01, 1, '2', 'command'), [[0x82, 1, ['unsupported version']]], 1],
        ['poke before connect', frame(0x02, 1, '', '/grwNICK'), [], 1],
        ['second connect', frame(0x01, 1, '1', 'command') . frame(0x01, 2, '1', 'command'), [[0x81, 1, []]], 1],
        ['bad frame', frame(0x01, 1, '1', 'command') . pack('N', 3), [[0x81, 1, []]], 1],
    );
    @lines = ();
    for my $case (@cases) {
        my ($name, $send, $replies, $closes) = @$case;
        my $s = client($folder);
        is_deeply(exchange($loop, $s, $send, scalar @$replies), $replies, "$name: the replies");
        if ($closes) {
            ok(closed_by_server($loop, $s), "$name: the server closes");
        } else {
            is(exchange($loop, $s, frame(0x03, 3, ''), 1)->[0][0], 0x84, "$name: the conversation goes on");
        }
        close $s;
    }
    is_deeply(\@lines, [], 'none of them ran a line');

    $first->stop;
    ok(!-e "$folder/mirc", 'stopping removes the socket file');

    # Stopping leaves a successor's file alone.
    my ($second) = $serve->();
    unlink "$folder/mirc";
    socket(my $successor, AF_UNIX, SOCK_STREAM, 0);
    bind($successor, pack_sockaddr_un("$folder/mirc"));
    $second->stop;
    ok(-e "$folder/mirc", "a successor's socket file stays");
    close $successor;
};

subtest 'the command topic: acknowledged before the line runs' => sub {
    my $tmp = File::Temp->newdir;
    my $folder = "$tmp/gridwick-link";
    my $loop = SelectLoop->new;
    my $c;
    my $peeked = '';
    my $server = Irssi::Script::gridwick::CommandServer->new(loop => $loop, folder => $folder,
        service => 'mIRC', on_line => sub { recv($c, $peeked, 65536, POSIX::MSG_PEEK() | Socket::MSG_DONTWAIT()) });
    is($server->start, undef, 'serving');
    $c = client($folder);
    exchange($loop, $c, frame(0x01, 1, '1', 'command') . frame(0x02, 7, '', '/grwNICK'), 3);
    like(unpack('H*', $peeked), qr/\Q${\ unpack('H*', frame(0x83, 7) . frame(0x81, 7))}\E/,
        'TAKEN and ACK were on their way when the line ran');
    $server->stop;
};

SKIP: {
    skip 'needs root to connect as another uid', 1 unless $> == 0;
    subtest 'another uid is closed before anything is read' => sub {
        my $tmp = File::Temp->newdir;
        my $folder = "$tmp/gridwick-link";
        my $loop = SelectLoop->new;
        my @lines;
        my $server = Irssi::Script::gridwick::CommandServer->new(loop => $loop, folder => $folder,
            service => 'mIRC', on_line => sub { push @lines, @_ });
        is($server->start, undef, 'serving');
        # Let another uid reach the socket at all (the folder check is the first defence).
        chmod 0711, "$tmp", $folder;
        chmod 0777, "$folder/mirc";
        pipe(my $rd, my $wr) or die $!;
        my $pid = fork;
        if ($pid == 0) {
            close $rd;
            POSIX::setgid(65534);
            POSIX::setuid(65534);
            my $result = 'answered';
            eval {
                my $s = client($folder);
                syswrite($s, frame(0x01, 1, '1', 'command') . frame(0x02, 2, '', '/grwNICK'));
                my $n = sysread($s, my $reply, 65536);
                $result = 'closed' if !$n;
            };
            $result = "error $@" if $@;
            syswrite($wr, $result);
            POSIX::_exit(0);
        }
        close $wr;
        my $result = '';
        my $sel = IO::Select->new($rd);
        for (1 .. 200) {
            $loop->run_once(0.05);
            if ($sel->can_read(0)) { sysread($rd, $result, 100); last }
        }
        waitpid($pid, 0);
        is($result, 'closed', 'closed, unanswered');
        is_deeply(\@lines, [], 'nothing ran');
        $server->stop;
    };
}

subtest "pacing: irssi's allowance, GAME ahead of chat, chat never takes the last lines" => sub {
    my $now = 100;
    my $q = Irssi::Script::gridwick::OutQueue->new(clock => sub { $now });
    $q->set_pacing(5, 2.2);
    my $pair = sub {
        my ($key, $data) = @_;
        return {target => 'bob', key => $key, groups => [["K $key", "D $data"]]};
    };
    my $tags = sub { [map { $_->[1] } @_] };
    $q->enqueue($pair->('MESSAGE', "c$_")) for 1 .. 3;
    is_deeply($tags->($q->take_due), ['D c1'], 'chat keeps two of the five lines free');
    $q->enqueue($pair->('GAME', 'TSC'));
    is_deeply($tags->($q->take_due), ['D TSC'], 'a move goes at once on the lines chat left');
    $now += 2.2;
    is_deeply($tags->($q->take_due), [], 'one line back: not enough for chat');
    $q->enqueue($pair->('GAME', 'MSC'));
    $q->enqueue($pair->('ENDS', 'bob'));
    $q->enqueue($pair->('GAME', 'BSR'));
    $now += 2.2;
    is_deeply($tags->($q->take_due), ['D MSC'], 'the move goes ahead of the waiting chat');
    $now += 4.4;
    is_deeply($tags->($q->take_due), [], 'ENDS waits behind the chat queued before it');
    $now += 2.2 * 2;
    is_deeply($tags->($q->take_due), ['D c2'], 'chat in its own order, then');
    $now += 2.2;
    is_deeply($tags->($q->take_due), ['D c3', 'D bob'], 'ENDS after the chat queued before it');
    is_deeply($tags->($q->take_due), [], 'and the last move never ahead of ENDS');
    $now += 2.2 * 2;
    is_deeply($tags->($q->take_due), ['D BSR'], 'it goes when the lines are back');
    ok(!defined $q->wait_time, 'nothing waits');

    $now += 100;
    my $split = {target => 'bob', key => 'MESSAGE', groups => [map { ["K", "D p$_"] } 1 .. 3]};
    $q->enqueue($split);
    is_deeply($tags->($q->take_due), ['D p1'], 'the first piece of a split chat line');
    $q->enqueue($pair->('GAME', 'TSL'));
    is_deeply($tags->($q->take_due), ['D TSL'],
        'a move goes between the pieces of a split chat line, never inside a pair');
    is(sprintf('%.1f', $q->wait_time), '6.6', 'the next piece when four lines are back');
    $now += 6.6;
    is_deeply($tags->($q->take_due), ['D p2'], 'the pieces keep their order');

    my $free = Irssi::Script::gridwick::OutQueue->new(clock => sub { $now });
    $free->set_pacing(5, 0);
    $free->enqueue($pair->('MESSAGE', "m$_")) for 1 .. 20;
    is(scalar(my @all = $free->take_due), 20, 'cmd_queue_speed 0 paces nothing');

    my $bounded = Irssi::Script::gridwick::OutQueue->new(max_units => 2, clock => sub { $now });
    $bounded->set_pacing(1, 1000);
    $bounded->enqueue($pair->('MESSAGE', 'k0'));
    $bounded->{tokens} = 0;
    ok(!$bounded->enqueue($pair->('MESSAGE', 'k1')), 'room for two');
    like($bounded->enqueue($pair->('MESSAGE', 'k2'))->{text}, qr/dropped the oldest/, 'the third drops the oldest whole');
};

subtest 'the partner watch: seen, then gone, once per departure' => sub {
    my $now = 0;
    my $w = Irssi::Script::gridwick::Watch->new(clock => sub { $now });
    is_deeply([$w->set_door('alice', 1)], [['ison', 'alice']], 'a nick at the door is asked for at once');
    is_deeply([$w->answer('alice', [], 'rfc1459')], [], 'never seen: not gone');
    is_deeply([$w->answer('alice', ['Alice'], 'rfc1459')], [], 'seen, in any letter case');
    is_deeply([$w->tick], [], 'asked again only after 30 s');
    $now += 30;
    is_deeply([$w->tick], [['ison', 'alice']], 'then again');
    is_deeply([$w->answer('alice', [], 'rfc1459')], [['left', 'alice']], 'gone: the partner left');
    is_deeply([$w->answer('alice', [], 'rfc1459')], [], 'once');
    $w->answer('alice', ['alice'], 'rfc1459');
    is_deeply([$w->connected], [['ison', 'alice']], 'our reconnect asks again');
    is_deeply([$w->answer('alice', [], 'rfc1459')], [], 'missing when a new connection first asks: not gone');
    is_deeply([$w->answer('bob', [], 'rfc1459')], [], 'an answer about another nick is no news');
    is_deeply([$w->set_door('open', 1)], [], 'the door open ends the watch');
    is_deeply([$w->tick], [], 'nothing more is asked');

    my $core = Irssi::Script::gridwick::Core->new(clock => sub { $now });
    my $ctx = {own_nick => 'bob', connected => 1, nicklen => 30, limits => limits_of()};
    is_deeply([$core->command_line('/%grwdoor = alice', $ctx)], [['ison', 'alice']], 'the Core asks');
    $core->ison_answer('alice', ['alice'], 'rfc1459');
    is_deeply(events($core->ison_answer('alice', [], 'rfc1459')), [{deliver => 1, nick => 'alice',
        key => 'ENDS', data => 'alice'}], "the game gets the partner's ENDS");
};

subtest 'status lines show control characters and nothing else of them' => sub {
    is(Irssi::Script::gridwick::visible("a\x03" . "4red\x02\x1b[2J\x7f\x{85}z"),
        'a\\x034red\\x02\\x1b[2J\\x7f\\x85z', 'C0, DEL and C1 spelt out');
    is(Irssi::Script::gridwick::visible('x' x 200, 10), ('x' x 10) . '...', 'long texts cut');
};

done_testing();
