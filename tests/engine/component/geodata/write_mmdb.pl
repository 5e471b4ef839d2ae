#!/usr/bin/perl
# Writes a small MaxMind DB for tests.
#   write_mmdb.pl <out> country <cidr>=<code> ...
#   write_mmdb.pl <out> asn     <cidr>=<number>:<organisation> ...
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $kind, @entries) = @ARGV;
die "usage: $0 <out> country|asn entries...\n" unless $out && $kind;

my %types = (
  country => 'map',
  registered_country => 'map',
  iso_code => 'utf8_string',
  autonomous_system_number => 'uint32',
  autonomous_system_organization => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6,
  record_size => 24,
  database_type => $kind eq 'asn' ? 'Test-ASN' : 'Test-Country',
  languages => ['en'],
  description => { en => 'test fixture' },
  map_key_type_callback => sub { $types{ $_[0] } // 'utf8_string' },
  remove_reserved_networks => 0,
);
for my $entry (@entries) {
  my ($network, $value) = split /=/, $entry, 2;
  my $data;
  if ($kind eq 'country') {
    $data = { country => { iso_code => $value } };
  } else {
    my ($number, $org) = split /:/, $value, 2;
    $data = { autonomous_system_number => $number + 0, autonomous_system_organization => $org };
  }
  $tree->insert_network($network, $data);
}
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh or die "close $out: $!";
