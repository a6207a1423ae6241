#!/usr/bin/perl
# Turns a subcommand's --help into roff for the man page: the headings
# ("Options:") in bold, each option a tagged paragraph of its names and
# value, then what it does; option names get real minus signs.
use strict;
use warnings;

sub escape {
    my ($text) = @_;
    $text =~ s/\\/\\e/g;
    $text =~ s/^([.'])/\\&$1/;
    return $text;
}

# Minus signs where a word starts with '-' (an option), hyphens elsewhere.
sub minus_signs {
    my ($text) = @_;
    $text =~ s/(^|[\s(,'])(-+)(?=[\w'])/$1 . ('\\-' x length $2)/ge;
    return $text;
}

my $first = 1;
while (my $line = <STDIN>) {
    chomp $line;
    next if $line eq '';
    if ($first) {
        print escape($line), "\n";
        $first = 0;
    } elsif ($line =~ /^Usage: (.*)$/) {
        print ".PP\nUsage: ", minus_signs(escape($1)), "\n";
    } elsif ($line =~ /^(\S.*):$/) {
        print ".PP\n.B ", escape($1), ":\n";
    } elsif ($line =~ /^  (\S+(?: \S+)*?)(?: (\S+))?\s{2,}(\S.*)$/ || $line =~ /^  (\S.*?)(?: ([A-Z]\S*))? (\S.*)$/) {
        my ($names, $value, $what) = ($1, $2, $3);
        print ".TP\n\\fB", minus_signs(escape($names)), "\\fR", defined $value ? " \\fI" . escape($value) . "\\fR" : "",
            "\n", minus_signs(escape($what)), "\n";
    } else {
        print minus_signs(escape($line)), "\n";
    }
}
