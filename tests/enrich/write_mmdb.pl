#!/usr/bin/perl
# Writes MaxMind DB test fixtures with MaxMind::DB::Writer.
#   write_mmdb.pl OUT.mmdb LAYOUT.json [OUT2.mmdb LAYOUT2.json ...]
# LAYOUT: {"database_type": "...", "types": {"key": "utf8_string", ...},
#        "records": [{"network": "203.0.113.0/24", "data": {...}}, ...]}
# Several files in one run save the writer's start-up for each.
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

die "usage: write_mmdb.pl OUT LAYOUT [OUT LAYOUT ...]\n" unless @ARGV && @ARGV % 2 == 0;
while (my ($out, $layout_path) = splice(@ARGV, 0, 2)) {
    open(my $in, '<', $layout_path) or die "open $layout_path: $!\n";
    my $layout = JSON::PP->new->utf8->decode(do { local $/; <$in> });
    close($in);

    my %types = %{ $layout->{types} };
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version            => 6,
        record_size           => 28,
        database_type         => $layout->{database_type},
        languages             => ['en'],
        description           => { en => 'ipsnare test fixture' },
        # Test data lives in documentation ranges, which the writer drops by default.
        remove_reserved_networks => 0,
        alias_ipv6_to_ipv4    => $layout->{alias_ipv6_to_ipv4} ? 1 : 0,
        map_key_type_callback => sub { $types{ $_[0] } // die "no type for key $_[0]\n" },
    );
    for my $r (@{ $layout->{records} }) {
        $tree->insert_network($r->{network}, $r->{data});
    }
    open(my $fh, '>:raw', $out) or die "open $out: $!\n";
    $tree->write_tree($fh);
    close($fh) or die "close $out: $!\n";
}
